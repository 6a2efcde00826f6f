/*
 * Runs helper programs and the service under test as child processes, makes test pictures, scores
 * recognised text, and talks to the service as an HTTPS client. Child processes all start in Spawn
 * and are normally reaped by Wait; ServiceProcess keeps its child's pid until Terminate or the
 * destructor ends it. Its constructor learns the port from the child's standard output, and tests
 * hand that port to Get, Post or RawConnection. Get and Post go through Exchange, which opens a
 * new verified connection for each request, while RawConnection holds one socket open and carries
 * unread bytes from one reply to the next in pending_.
 */
#include "service_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/utf8.h"

namespace ocrdesk::test {

namespace {

// Returns the child's pid, or -1 when fork fails, which Wait passes on as -1. A negative
// descriptor sends that stream to /dev/null. The caller still owns the descriptors it passes in
// and must close its own copies.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
  // These pointers refer to the strings in argv, so argv must stay alive until execvp; the child
  // works on its own copy of that memory.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  // execvp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test that dies must not leave its service running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    dup2(stderrFd >= 0 ? stderrFd : devnull, 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be written twice; the parent sees exit status 127.
    _exit(127);
  }
  return pid;
}

// Blocks until the child ends and reaps it. A normal exit gives 0 to 255, so -1 can stand for a
// failed fork, a failed waitpid or death by a signal.
int Wait(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int RunProgram(const std::vector<std::string>& argv) {
  return Wait(Spawn(argv, -1, -1));
}

std::string RunProgramOutput(const std::vector<std::string>& argv, int& status) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = Spawn(argv, fds[1], -1);
  // The read below sees end of file only once every write end is closed; with this copy open the
  // loop would block for ever after the child exits.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  // The pipe is drained before Wait: a child that writes more than the pipe holds would block in
  // its write and never exit if it were waited for first.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  status = Wait(pid);
  return out;
}

void RenderText(const TextPicture& picture, const std::filesystem::path& file) {
  // label: would read a text starting with "@" as a file name; ours never do.
  if (!picture.text.empty() && picture.text.front() == '@') throw std::invalid_argument("text starts with @");
  // At a density of 72 one point is one pixel, so a pixels value of 16 gives a 16 pixel em. The
  // border adds 4 pixels left and right and 3 above and below in the ground colour. No shell is
  // involved, so the text needs no quoting.
  const std::vector<std::string> argv = {"convert",
                                         "-background",
                                         picture.ground,
                                         "-fill",
                                         picture.ink,
                                         "-font",
                                         picture.font,
                                         "-density",
                                         "72",
                                         "-pointsize",
                                         std::to_string(picture.pixels),
                                         "label:" + picture.text,
                                         "-bordercolor",
                                         picture.ground,
                                         "-border",
                                         "4x3",
                                         "-alpha",
                                         "off",
                                         "PNG24:" + file.string()};
  if (RunProgram(argv) != 0) throw std::runtime_error("convert could not render \"" + picture.text + "\"");
}

// Matches greedily: each expected line takes the closest read line after the previous match. An
// error rate up to 0.1 is accepted, so a line of 20 characters may have 2 wrong (0.1) but not 3
// (0.15). When no read lines are left, the rate stays 1.0 and the line is returned.
std::string FirstLineOutOfOrder(const std::vector<std::string>& expected, const std::vector<std::string>& read) {
  std::size_t next = 0;
  for (const std::string& line : expected) {
    std::size_t best = read.size();
    double bestRate = 1.0;
    for (std::size_t i = next; i < read.size(); ++i) {
      const double rate = CharacterErrorRate(line, read[i]);
      // The strict comparison keeps the earliest of equally good lines, which leaves the most
      // lines for the expected ones that follow.
      if (rate < bestRate) bestRate = rate, best = i;
    }
    if (bestRate > 0.1) return line;
    // Lines up to and including the match are used up, so a later expected line cannot match
    // backwards or reuse this one.
    next = best + 1;
  }
  return "";
}

// command is a shell builtin, hence the sh. The name travels as $1 instead of being pasted into
// the script, and the second "sh" only fills $0. An empty list gives true.
bool HavePrograms(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (RunProgram({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", name}) != 0) return false;
  return true;
}

// The script takes the output file as $1 and runs the remaining arguments in the background. It
// captures every half second, 40 times at most, and needs a previous capture to compare with, so
// success comes in the second round at the earliest. The colour count rejects a screen that is
// steady only because nothing has been drawn yet.
bool CaptureScreen(const std::string& size, const std::vector<std::string>& program,
                   const std::filesystem::path& png) {
  // A program that starts slowly on a busy machine is waited for, up to 20 s.
  const char* script = R"sh(out="$1"; shift
"$@" & p=$!
i=0
while [ $i -lt 40 ]; do
  sleep 0.5; i=$((i + 1))
  import -window root "$out.next.png" || continue
  if [ "$(identify -format %k "$out.next.png")" -gt 1 ] && [ -f "$out.last.png" ] &&
     cmp -s "$out.next.png" "$out.last.png"; then
    mv "$out.next.png" "$out"; rm -f "$out.last.png"; kill $p; exit 0
  fi
  mv "$out.next.png" "$out.last.png"
done
rm -f "$out.last.png"; kill $p; exit 1
)sh";
  // The -a option lets xvfb-run pick a free display number. A size of "1920x1080" becomes "-screen
  // 0 1920x1080x24", a 24 bit screen. The "sh" after the script is its $0, so the PNG path arrives
  // as $1.
  std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 " + size + "x24", "sh", "-c", script, "sh",
                                   png.string()};
  argv.insert(argv.end(), program.begin(), program.end());
  return RunProgram(argv) == 0 && std::filesystem::exists(png);
}

namespace {

// Most significant byte first, as PNG wants its integers: 1920 (0x780) is written as 00 00 07 80.
void PutBig32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data but not the length.
// For IEND the length is 0 and the checksum runs over the four type letters.
void PutChunk(std::string& png, const std::string& type, const std::string& data) {
  PutBig32(png, static_cast<std::uint32_t>(data.size()));
  const std::string chunk = type + data;
  png += chunk;
  PutBig32(png, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
}

} // namespace

// The size of the result does not depend on the claim: 8 bytes of signature, 25 of IHDR, 20 of
// IDAT and 12 of IEND make 65 bytes, even for a picture of 50000 by 50000.
std::string PngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
  std::string header;
  PutBig32(header, width);
  PutBig32(header, height);
  // The explicit length keeps the zero bytes, at which a plain C string would end. With the two
  // sizes this makes the 13 bytes of an IHDR.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  PutChunk(png, "IEND", "");
  return png;
}

std::u32string CodePoints(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // The return value is how many bytes were consumed; the loop ends only because it is at least
    // 1.
    i += DecodeUtf8At(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

// Levenshtein distance kept in a single row: after round i, row[j] is the distance between the
// first i expected and the first j actual code points. "abcd" read as "abd" gives 1 / 4 = 0.25.
// The rate can exceed 1 when much extra text was read: "a" against "xyz" gives 3.
double CharacterErrorRate(const std::string& expectedUtf8, const std::string& actualUtf8) {
  const std::u32string a = CodePoints(expectedUtf8);
  const std::u32string b = CodePoints(actualUtf8);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the inner loop has already overwritten in
    // row.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are an expected character missing, an extra character read, and a
      // match or substitution.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // An empty expected text has no length to divide by: it scores 0 against empty text and 1
  // against anything else.
  return a.empty() ? (b.empty() ? 0.0 : 1.0)
                   : static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

namespace {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
// Declared ahead because the ServiceProcess constructor uses it for its readiness check.
HttpReply Exchange(const std::filesystem::path& caFile, int port, http::request<http::string_body> request);
} // namespace

ServiceProcess::ServiceProcess(const TestCertificates& certs, const std::vector<std::string>& options)
    : ServiceProcess(certs, options, certs.Server(), certs.CaFile()) {}

// Startup goes in stages: wait for the line with the address on standard output, take the port
// from it, ask /healthz until it answers 200, then wait until that request shows in the log.
ServiceProcess::ServiceProcess(const TestCertificates& certs, const std::vector<std::string>& options,
                               const TlsIdentity& identity, const std::filesystem::path& caFile,
                               const std::filesystem::path& binary) {
  // Port 0 lets the kernel choose a free port, so services running side by side do not collide;
  // the real number is read back below.
  std::vector<std::string> argv = {
      binary.empty() ? OCRDESK_SERVICE_BINARY : binary.string(), "--listen", "127.0.0.1:0", "--cert", identity.certFile.string(), "--key",
      identity.keyFile.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  logFile_ = certs.Directory() / "service.log";
  const std::string logFile = logFile_.string();
  // O_APPEND keeps what is already there, so a second service started with the same certificate
  // directory adds to the same log, and LogText returns both.
  const int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_ = Spawn(argv, fds[1], logFd);
  // With the parent's write end closed, a service that dies early shows up as end of file and ends
  // the loop below at once instead of after 120 seconds.
  close(fds[1]);
  if (logFd >= 0) close(logFd);
  std::string out;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    pollfd p{fds[0], POLLIN, 0};
    // Waking at least once a second lets the loop check its deadline even when the service prints
    // nothing.
    if (poll(&p, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  const auto colon = out.rfind(':');
  if (out.find("listening on") == std::string::npos || colon == std::string::npos) {
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // and reaped here.
    kill(pid_, SIGKILL);
    Wait(pid_);
    throw std::runtime_error("the service did not start: " + out + " (log: " + ReadFileBytes(logFile) + ")");
  }
  port_ = std::atoi(out.c_str() + colon + 1);
  // Exchange reports a refused connection or failed handshake as status 0, so these count as not
  // ready yet and are tried again.
  for (int i = 0; i < 100; ++i) {
    if (Exchange(caFile, port_, http::request<http::string_body>(http::verb::get, "/healthz", 11)).status ==
        200)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The service logs a request once its reply is written, which the client may see first; tests
  // that read the log start after this line.
  for (int i = 0; i < 100; ++i) {
    if (LogText().find("GET /healthz ") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the service never answered /healthz");
}

// Does nothing after Terminate, which sets pid_ to -1. Otherwise it waits for the service to
// finish its shutdown, without a time limit.
ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    Wait(pid_);
  }
}

int ServiceProcess::Terminate(std::chrono::milliseconds patience) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
  // reaped.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // The child is reaped and the kernel may give its number to another process, so the destructor
  // must not signal it again.
  pid_ = -1;
  // done is still 0 when patience ran out, so a forced kill gives -1.
  return done == 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

bool ServiceProcess::Running() const {
  // An exited child that is not yet reaped still accepts signal 0, so waitpid has to tell it from
  // a live one.
  return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

namespace {

// A line such as "VmRSS:   20480 kB" gives 20480: strtoull skips the blanks and stops at the unit.
// The colon in the comparison keeps a field from matching a longer name. The result is 0 when the
// process or the field does not exist.
std::uint64_t StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// One request on a connection of its own, verified against the test authority; status 0 when
// anything fails or a step takes more than a minute.
HttpReply Exchange(const std::filesystem::path& caFile, int port, http::request<http::string_body> request) {
  // A server that closes after its reply makes a raw connection's TLS close write to a closed socket.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  HttpReply reply;
  try {
    net::io_context ioc;
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.load_verify_file(caFile.string());
    // This checks the certificate chain; SSL_set1_host below adds the check of the name. The
    // certificate must therefore be valid for "localhost", although the connection goes to the
    // loopback address.
    tls.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    SSL_set1_host(stream.native_handle(), "localhost");
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(stream).connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    stream.handshake(net::ssl::stream_base::client);
    request.set(http::field::host, "localhost");
    // Sets Content-Length from the body, so it must come after the body is filled in.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Allows replies up to 64 MiB. A longer one makes the read throw, and status stays 0 because
    // it is set only afterwards.
    parser.body_limit(64u << 20);
    http::read(stream, buffer, parser);
    reply.status = static_cast<int>(parser.get().result_int());
    const auto retryAfter = parser.get()[http::field::retry_after];
    // Copied because the view points into the parser, which is gone after this block. A missing
    // header gives an empty view.
    reply.retryAfter = std::string(retryAfter.data(), retryAfter.size());
    reply.body = std::move(parser.get().body());
  } catch (const std::exception&) {
  }
  return reply;
}

} // namespace

std::uint64_t ServiceProcess::ResidentKiB() const {
  return StatusField(pid_, "VmRSS");
}
std::uint64_t ServiceProcess::PeakKiB() const {
  return StatusField(pid_, "VmHWM");
}

std::size_t ServiceProcess::Threads() const {
  return static_cast<std::size_t>(StatusField(pid_, "Threads"));
}

// The error_code overloads keep a service that exits meanwhile from throwing: the count so far is
// returned, or 0 when the directory cannot be opened.
std::size_t ServiceProcess::Descriptors() const {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

std::string ServiceProcess::LogText() const {
  return ReadFileBytes(logFile_);
}

HttpReply Post(const TestCertificates& certs, int port, const std::string& body,
               const std::string& contentType) {
  // 11 is how Beast writes HTTP/1.1.
  http::request<http::string_body> request(http::verb::post, "/aidemo", 11);
  request.set(http::field::content_type, contentType);
  request.body() = body;
  return Exchange(certs.CaFile(), port, std::move(request));
}

HttpReply Get(const TestCertificates& certs, int port, const std::string& path) {
  return Exchange(certs.CaFile(), port, http::request<http::string_body>(http::verb::get, path, 11));
}

RawConnection::RawConnection(int port, const std::string& from) {
  fd_.Reset(socket(AF_INET, SOCK_STREAM, 0));
  if (fd_.Valid() && !from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
      throw std::runtime_error("cannot connect from " + from);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd_.Valid() || connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to the service");
  // No single read or write of the test may hang; callers loop within their own time.
  timeval limit{0, 200'000};
  // After 200 ms without progress a call fails with EAGAIN, which Handshake, Send and ReadOnce
  // take as "not yet". The limits are set after connect, so they do not apply to it.
  setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// No TLS shutdown is sent. SSL_free leaves the socket itself open, because SSL_set_fd does not
// hand over ownership; the socket belongs to fd_.
RawConnection::~RawConnection() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
}

// Call it at most once, as it overwrites context_ and ssl_. Once ssl_ is set, Send and ReadOnce
// use TLS instead of the plain socket.
bool RawConnection::Handshake(const TestCertificates& certs) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_ || SSL_CTX_load_verify_locations(context_, certs.CaFile().c_str(), nullptr) != 1)
    return false;
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_.Get());
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set1_host(ssl_, "localhost");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < giveUp) {
    const int result = SSL_connect(ssl_);
    if (result == 1) return SSL_get_verify_result(ssl_) == X509_V_OK;
    const int error = SSL_get_error(ssl_, result);
    // These errors only mean that the socket's short time-out passed, so SSL_connect is called
    // again to carry on the same handshake, for up to 10 seconds.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE &&
        !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
      return false;
  }
  return false;
}

// Partial writes are continued from where they stopped. Besides a lost connection, 5 seconds
// without getting everything out also gives false.
bool RawConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent < bytes.size() && std::chrono::steady_clock::now() < giveUp) {
    // MSG_NOSIGNAL turns a write to a closed plain connection into an error instead of a SIGPIPE
    // that could end the test program.
    const int n = ssl_
                      ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                      : static_cast<int>(::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  return sent == bytes.size();
}

RawConnection::ReadResult RawConnection::ReadOnce(std::string* into) {
  char buffer[4096];
  // The error checks below read errno, and a leftover EAGAIN from an earlier call would make a
  // closed connection look merely quiet.
  errno = 0;
  const int n =
      ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : static_cast<int>(::recv(fd_.Get(), buffer, sizeof buffer, 0));
  if (n > 0) {
    if (into) into->append(buffer, static_cast<std::size_t>(n));
    return ReadResult::Data;
  }
  if (ssl_) {
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ ||
        (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
      return ReadResult::Nothing;
    return ReadResult::Closed;
  }
  // A result of 0 is the peer's orderly close and falls through to Closed.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::Nothing;
  return ReadResult::Closed;
}

std::string RawConnection::ReceiveUntilClosed(std::chrono::milliseconds patience) {
  // Bytes that ReceiveReply read beyond its last reply come first, so nothing is lost when the two
  // are used in turn.
  std::string received = std::move(pending_);
  pending_.clear();
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < giveUp)
    if (ReadOnce(&received) == ReadResult::Closed) break;
  return received;
}

// Looks in pending_ before reading, so a second reply that arrived with the first is returned
// without touching the socket. After each read the buffer is examined again from the start.
HttpReply RawConnection::ReceiveReply(std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < giveUp) {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = pending_.substr(0, end);
      const std::size_t field = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". Without that header the body counts as empty, and
      // bytes after the head stay in pending_.
      const std::size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
      // With the head ending at 60 and a length of 5, the reply is complete at 60 + 4 + 5 = 69
      // bytes, the 4 being the blank line's separator.
      if (pending_.size() >= end + 4 + length) {
        HttpReply reply;
        if (head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(head.c_str() + 9);
        reply.body = pending_.substr(end + 4, length);
        const std::size_t retry = head.find("Retry-After: ");
        // head excludes the final separator, so a Retry-After in last place has no line end after
        // it. find then returns npos, the count becomes huge, and substr stops at the end of head.
        if (retry != std::string::npos) reply.retryAfter = head.substr(retry + 13, head.find("\r\n", retry) - retry - 13);
        pending_.erase(0, end + 4 + length);
        return reply;
      }
    }
    if (ReadOnce(&pending_) == ReadResult::Closed) break;
  }
  return {};
}

// POLLRDHUP reports that the peer has shut down its sending side even while data waits unread.
// POLLHUP and POLLERR are reported without being asked for.
bool RawConnection::PeerHasClosed() const {
  pollfd p{fd_.Get(), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Data that arrives meanwhile is read and thrown away, so a later ReceiveReply will not see it.
bool RawConnection::ClosedByPeerWithin(std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < giveUp)
    if (ReadOnce(nullptr) == ReadResult::Closed) return true;
  return false;
}

} // namespace ocrdesk::test
