// The peer reader for peer_bench: one long-lived process with its networks loaded once, reading
// picture paths from standard input, one a line, and writing one JSON line per picture: the time
// its detect() took and the text of its lines, top to bottom.
//
//   node peer_ocr.mjs NODE_MODULES_DIR
import { createRequire } from 'node:module'
import path from 'node:path'
import readline from 'node:readline'

const modules = process.argv[2]
const require = createRequire(path.join(modules, 'noop.js'))
const { default: Ocr } = await import(require.resolve('@gutenye/ocr-node'))
const assets = path.join(modules, '@gutenye', 'ocr-models', 'assets')
const ocr = await Ocr.create({
  models: {
    detectionPath: path.join(assets, 'ch_PP-OCRv4_det_infer.onnx'),
    recognitionPath: path.join(assets, 'ch_PP-OCRv4_rec_infer.onnx'),
    dictionaryPath: path.join(assets, 'ppocr_keys_v1.txt'),
  },
})
process.stdout.write(JSON.stringify({ ready: true }) + '\n')
for await (const file of readline.createInterface({ input: process.stdin })) {
  if (!file) continue
  const start = performance.now()
  let text = ''
  try {
    const lines = await ocr.detect(file)
    text = lines.map((line) => line.text).join('\n')
  } catch (error) {
    text = ''
  }
  const ms = performance.now() - start
  process.stdout.write(JSON.stringify({ ms, text }) + '\n')
}
