#!/usr/bin/python3
"""Whole pages for the page benchmark, each with the text it shows in reading order.

    bench/service/make_pages.py OUT [screen] [columns] [scan]

writes OUT/<name>.png, OUT/<name>.txt (the page's lines, columns left to right, each top to bottom)
and OUT/pages.tsv (name, kind). Without kinds it makes all three:

  screen   1920 x 1080 screens drawn by real programs under Xvfb: GTK's text view (python3-gi) and
           xterm, in Chinese and English.
  columns  web-like pages of two and three justified columns, 10-16 px, serif and sans, tight and
           loose line spacing, Latin and Chinese (Pango over cairo).
  scan     300-dpi magazine pages of three columns with 30-40 px glyphs, made bilevel, skewed by up
           to a degree and given a little noise, as a scanner gives them.

    bench/service/make_pages.py --page FILE.png COLUMNS PIXELS FONT SPACING WIDTH HEIGHT en|zh

draws one page of justified columns (the tests' pages), its lines into FILE.txt.

Everything is drawn from a fixed seed, so two runs give the same pages. Needs Debian's python3-gi,
python3-gi-cairo, gir1.2-gtk-3.0, python3-opencv, xvfb, xterm and imagemagick (for xterm's screen).
"""

import os
import random
import subprocess
import sys
import tempfile
import textwrap
import unicodedata

import cairo
import cv2
import gi
import numpy

gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Pango, PangoCairo  # noqa: E402

SEED = 21
GPL = "/usr/share/common-licenses/GPL-3"

# Help-text prose of our own: the sentences are put together in a seeded order to fill a page.
CHINESE = [
    "打开设置窗口以后，可以在左侧的列表中选择需要修改的项目。",
    "如果网络连接已经断开，程序会在五分钟以后自动重新连接服务器。",
    "保存文件之前请确认文件名中没有斜线、问号或者星号等特殊字符。",
    "识别的文字会显示在右侧的窗口中，可以直接复制到剪贴板。",
    "当屏幕上的文字太小的时候，请先放大窗口再进行截图。",
    "系统更新需要重新启动计算机，请在重新启动之前保存所有打开的文档。",
    "每个用户都有自己的配置文件，删除配置文件会恢复默认的设置。",
    "打印机没有响应时，请检查电源线和数据线是否已经连接好。",
    "这个版本改进了中文和英文混合排版的识别效果，并且减少了内存的使用。",
    "按下回车键确认输入，按下退出键可以取消当前的操作。",
    "下载的文件默认保存在用户主目录下面的下载文件夹中。",
    "如果忘记了密码，可以通过注册时填写的电子邮件地址重新设置密码。",
    "程序第一次运行的时候会检查所需要的模型文件是否完整。",
    "在表格中选择多个单元格以后，可以一次修改它们的字体和颜色。",
    "请不要在安装过程中关闭电源，否则可能会造成数据丢失。",
    "日志文件记录了每一次请求的时间、大小和结果，但是不记录图片的内容。",
    "使用快捷键可以更快地完成常用的操作，完整的列表见帮助菜单。",
    "图片中的文字越清楚，识别的结果就越准确，速度也越快。",
    "这个功能还在测试阶段，如果发现问题请通过反馈页面告诉我们。",
    "管理员可以为不同的部门设置不同的访问权限和存储空间。",
    "同步完成以后，手机和电脑上的联系人和日程安排会保持一致。",
    "为了保护您的隐私，所有的识别工作都在本地计算机上完成。",
    "窗口的大小和位置会在下一次启动的时候自动恢复。",
    "选择文字以后点击右键，可以在弹出的菜单中找到翻译和搜索功能。",
]


def gpl_paragraphs():
    with open(GPL, encoding="utf-8") as f:
        text = f.read()
    paragraphs = [" ".join(p.split()) for p in text.split("\n\n")]
    return [p for p in paragraphs if len(p) > 40]


def chinese_paragraphs(rng, count, sentences=(3, 6)):
    return ["".join(rng.choice(CHINESE) for _ in range(rng.randint(*sentences))) for _ in range(count)]


def columns_of(s):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in s)


def wrap_cjk(text, width):
    """Lines of at most `width` terminal columns (a CJK character takes two)."""
    lines, line = [], ""
    for c in text:
        if columns_of(line + c) > width:
            lines.append(line)
            line = ""
        line += c
    if line:
        lines.append(line)
    return lines


class PageSet:
    def __init__(self, out):
        self.out = out
        self.rows = []
        os.makedirs(out, exist_ok=True)

    def add(self, name, kind, lines):
        with open(os.path.join(self.out, name + ".txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.rows.append((name, kind))

    def finish(self):
        with open(os.path.join(self.out, "pages.tsv"), "w", encoding="utf-8") as f:
            for name, kind in self.rows:
                f.write(f"{name}\t{kind}\n")


# --- Screens drawn by real programs -------------------------------------------------------------

GTK_SCRIPT = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib

source, png, truth, font = sys.argv[1:5]
text = open(source, encoding="utf-8").read()
window = Gtk.Window(type=Gtk.WindowType.POPUP)
window.move(0, 0)
window.set_default_size(1920, 1080)
view = Gtk.TextView()
view.set_editable(False)
view.set_cursor_visible(False)
view.set_left_margin(24)
view.set_top_margin(12)
view.get_buffer().set_text(text)
css = Gtk.CssProvider()
css.load_from_data(("textview { font: %s; }" % font).encode())
view.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window.add(view)
window.show_all()


def capture():
    # Only whole lines are left on the screen, so a line cut by its foot is not half read.
    buffer = view.get_buffer()
    shown = []
    it = buffer.get_start_iter()
    while True:
        y, height = view.get_line_yrange(it)
        _, bottom = view.buffer_to_window_coords(Gtk.TextWindowType.WIDGET, 0, y + height)
        if bottom > 1080:
            break
        end = it.copy()
        end.forward_to_line_end()
        shown.append(buffer.get_text(it, end, False))
        if not it.forward_line():
            break
    if len(shown) < buffer.get_line_count():
        buffer.set_text("\n".join(shown))
        return True
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, 1920, 1080).savev(png, "png", [], [])
    open(truth, "w", encoding="utf-8").write("\n".join(shown) + "\n")
    Gtk.main_quit()
    return False


GLib.timeout_add(1500, capture)
Gtk.main()
"""


def xvfb(argv):
    subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"] + argv, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def gtk_screen(pages, name, lines, font):
    with tempfile.TemporaryDirectory() as tmp:
        source, script, truth = (os.path.join(tmp, n) for n in ("text.txt", "view.py", "truth.txt"))
        with open(source, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        with open(script, "w", encoding="utf-8") as f:
            f.write(GTK_SCRIPT)
        xvfb([sys.executable, script, source, os.path.join(pages.out, name + ".png"), truth, font])
        with open(truth, encoding="utf-8") as f:
            shown = f.read().splitlines()
    pages.add(name, "screen", shown)


# The terminal prints as many lines as it has rows less one (the prompt's), and says which.
XTERM_SCRIPT = r"""
rows=$(stty size | cut -d' ' -f1)
head -n $((rows - 1)) "$1" > "$2"
cat "$2"
sleep 60
"""


def xterm_screen(pages, name, lines, font, size, wide_font=None):
    with tempfile.TemporaryDirectory() as tmp:
        source, truth = os.path.join(tmp, "text.txt"), os.path.join(tmp, "truth.txt")
        with open(source, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        png = os.path.join(pages.out, name + ".png")
        # The window's rows are what fits the screen at this font, with xterm's inner border: a
        # row cut by the screen's foot could not be read.
        # Wide characters take two cells of the narrow face's width.
        wide = ' -fd "%s"' % wide_font if wide_font else ""
        script = ('xterm -geometry 206x%d+0+0 -bw 0 -fa "%s"%s -fs %s -bg "#1e1e1e" -fg "#d0d0d0" '
                  '-e sh -c \'%s\' sh "%s" "%s" & p=$!; sleep 4; '
                  'import -window root "%s"; kill $p') % (
                      (1080 - 8) // xterm_cell_height(size), font, wide, size, XTERM_SCRIPT.replace("'", "'\\''"),
                      source, truth, png)
        xvfb(["sh", "-c", script])
        with open(truth, encoding="utf-8") as f:
            shown = f.read().splitlines()
    pages.add(name, "screen", shown)


def xterm_cell_height(points):
    # 96 dpi; the cell of DejaVu Sans Mono is about 1.3 em high (19 px at 11 points).
    return int(points * 96 / 72 * 1.3 + 0.999)


def make_screens(pages, rng):
    english = [line for p in gpl_paragraphs() for line in textwrap.wrap(p, 200)]
    chinese = [line for p in chinese_paragraphs(rng, 30) for line in wrap_cjk(p, 200)]
    gtk_english = [line for p in gpl_paragraphs()[:40] for line in textwrap.wrap(p, 170)]
    gtk_chinese = [line for p in chinese_paragraphs(rng, 20) for line in wrap_cjk(p, 200)]
    xterm_screen(pages, "screen-xterm-en", english, "DejaVu Sans Mono", 11)
    xterm_screen(pages, "screen-xterm-zh", chinese, "DejaVu Sans Mono", 11, "Noto Sans Mono CJK SC")
    gtk_screen(pages, "screen-gtk-en", gtk_english, "11pt 'DejaVu Sans'")
    gtk_screen(pages, "screen-gtk-zh", gtk_chinese, "11pt 'Noto Sans CJK SC'")


# --- Pages set by Pango ---------------------------------------------------------------------------


def layout_lines(context, paragraphs, font, pixels, width, spacing):
    """The paragraphs justified into one column of `width` pixels: each line's text, its baseline
    and its height, and the Pango line to draw; paragraphs are a line apart."""
    layout = PangoCairo.create_layout(context)
    # The family is set alone: parsed from a string, "Nimbus Roman" would lose "Roman" as a style.
    description = Pango.FontDescription()
    description.set_family(font)
    description.set_absolute_size(pixels * Pango.SCALE)
    layout.set_font_description(description)
    layout.set_width(width * Pango.SCALE)
    layout.set_wrap(Pango.WrapMode.WORD_CHAR)
    layout.set_justify(True)
    layout.set_line_spacing(spacing)
    text = "\n\n".join(paragraphs)
    layout.set_text(text, -1)
    data = text.encode("utf-8")
    out = []
    it = layout.get_iter()
    while True:
        line = it.get_line_readonly()
        _, logical = it.get_line_extents()
        words = data[line.start_index:line.start_index + line.length].decode("utf-8").strip()
        out.append((words, it.get_baseline() / Pango.SCALE, logical.height / Pango.SCALE, line))
        if not it.next_line():
            break
    return out


def draw_page(path, size, title, columns, gutter, margin, paragraphs, font, pixels, spacing,
              colours=((1, 1, 1), (0.1, 0.1, 0.1))):
    """A page of `columns` justified columns under an optional title line; returns its lines in
    reading order (the title, then each column top to bottom)."""
    width, height = size
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, width, height)
    cr = cairo.Context(surface)
    cr.set_source_rgb(*colours[0])
    cr.paint()
    cr.set_source_rgb(*colours[1])
    truth = []
    top = margin
    if title:
        lines = layout_lines(cr, [title], font, int(pixels * 1.6), width - 2 * margin, 1.0)
        for words, baseline, line_height, line in lines:
            cr.move_to(margin, top + baseline)
            PangoCairo.show_layout_line(cr, line)
            truth.append(words)
        top += lines[-1][1] + lines[-1][2] + pixels
    column_width = (width - 2 * margin - (columns - 1) * gutter) // columns
    lines = layout_lines(cr, paragraphs, font, pixels, column_width, spacing)
    room = height - margin - top
    first = lines[0][1]
    column, offset, fresh = 0, 0.0, False
    for words, baseline, line_height, line in lines:
        # A line that would cross the page's foot starts the next column, whose first line (not
        # the blank between two paragraphs) stands level with the first column's.
        if baseline - offset + line_height * 0.3 > room:
            column += 1
            fresh = True
            if column == columns:
                break
        if not words:
            continue
        if fresh:
            offset, fresh = baseline - first, False
        cr.move_to(margin + column * (column_width + gutter), top + baseline - offset)
        PangoCairo.show_layout_line(cr, line)
        truth.append(words)
    surface.write_to_png(path)
    return truth


COLUMN_PAGES = [
    # name, columns, pixels, font, line spacing, page size, title
    ("cols2-serif-16-tight-en", 2, 16, "DejaVu Serif", 1.0, (1400, 1000), True),
    ("cols2-sans-12-loose-en", 2, 12, "DejaVu Sans", 1.6, (1100, 900), False),
    ("cols3-serif-13-tight-en", 3, 13, "Nimbus Roman", 1.0, (1500, 1000), True),
    ("cols3-sans-10-tight-en", 3, 10, "DejaVu Sans", 1.0, (1200, 900), False),
    ("cols2-sans-14-tight-zh", 2, 14, "Noto Sans CJK SC", 1.0, (1300, 900), True),
    ("cols3-serif-16-loose-zh", 3, 16, "Noto Serif CJK SC", 1.5, (1600, 1000), False),
    ("cols3-sans-12-tight-zh", 3, 12, "Noto Sans CJK SC", 0.95, (1300, 900), True),
    ("cols2-serif-11-tight-zh", 2, 11, "Noto Serif CJK SC", 1.0, (1000, 800), False),
]


def make_column_pages(pages, rng):
    english = gpl_paragraphs()
    for name, columns, pixels, font, spacing, size, titled in COLUMN_PAGES:
        if name.endswith("zh"):
            paragraphs = chinese_paragraphs(rng, 20)
            title = "使用说明和常见问题" if titled else None
        else:
            start = rng.randrange(0, len(english) - 30)
            paragraphs = english[start:start + 30]
            title = "Terms and Conditions for Copying and Modification" if titled else None
        truth = draw_page(os.path.join(pages.out, name + ".png"), size, title, columns, 3 * pixels,
                          2 * pixels, paragraphs, font, pixels, spacing)
        pages.add(name, "columns", truth)


SCAN_PAGES = [
    # name, font, pixels, skew in degrees, script
    ("scan-serif-42-en", "Nimbus Roman", 42, 0.6, "en"),
    ("scan-sans-38-en", "DejaVu Sans", 38, -0.9, "en"),
    ("scan-serif-40-zh", "Noto Serif CJK SC", 40, 0.4, "zh"),
]


def scanned(path, skew, rng):
    """The page as a scanner gives it: a little blur, skewed, a speck of noise, made bilevel."""
    grey = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    grey = cv2.GaussianBlur(grey, (3, 3), 0.8)
    h, w = grey.shape
    turn = cv2.getRotationMatrix2D((w / 2, h / 2), skew, 1.0)
    grey = cv2.warpAffine(grey, turn, (w, h), flags=cv2.INTER_LINEAR, borderValue=255)
    noise = numpy.random.default_rng(rng.randrange(1 << 30)).normal(0, 18, grey.shape)
    grey = numpy.clip(grey.astype(numpy.float32) + noise, 0, 255).astype(numpy.uint8)
    _, bilevel = cv2.threshold(grey, 0, 255, cv2.THRESH_BINARY | cv2.THRESH_OTSU)
    cv2.imwrite(path, bilevel, [cv2.IMWRITE_PNG_BILEVEL, 1])


def make_scans(pages, rng):
    english = gpl_paragraphs()
    for name, font, pixels, skew, script in SCAN_PAGES:
        if script == "zh":
            paragraphs, title = chinese_paragraphs(rng, 30), "软件使用手册"
        else:
            start = rng.randrange(0, len(english) - 40)
            paragraphs, title = english[start:start + 40], "The GNU General Public License"
        path = os.path.join(pages.out, name + ".png")
        # Letter size at 300 dpi, landscape, as a magazine spread's page is scanned.
        truth = draw_page(path, (3300, 2550), title, 3, 90, 150, paragraphs, font, pixels, 1.1)
        scanned(path, skew, rng)
        pages.add(name, "scan", truth)


def one_page(args):
    png, columns, pixels, font, spacing, width, height, script = args
    rng = random.Random(SEED)
    if script == "zh":
        paragraphs = chinese_paragraphs(rng, 12)
    else:
        paragraphs = gpl_paragraphs()[3:40]
    pixels = int(pixels)
    truth = draw_page(png, (int(width), int(height)), None, int(columns), 3 * pixels, 2 * pixels, paragraphs, font,
                      pixels, float(spacing))
    with open(png[:-4] + ".txt", "w", encoding="utf-8") as f:
        f.write("\n".join(truth) + "\n")


def main():
    if len(sys.argv) == 10 and sys.argv[1] == "--page" and sys.argv[2].endswith(".png"):
        return one_page(sys.argv[2:])
    if len(sys.argv) < 2:
        sys.exit("usage: make_pages.py OUT [screen] [columns] [scan]")
    kinds = sys.argv[2:] or ["screen", "columns", "scan"]
    pages = PageSet(sys.argv[1])
    rng = random.Random(SEED)
    makers = {"screen": make_screens, "columns": make_column_pages, "scan": make_scans}
    for kind in kinds:
        makers[kind](pages, random.Random(f"{SEED}-{kind}"))
    pages.finish()


if __name__ == "__main__":
    main()
