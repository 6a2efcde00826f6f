#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/files.h"
#include "support/test_certificates.h"

namespace ocrdesk::test {

// Runs a program without a shell; returns its exit status (-1 when it could not run or was killed).
int RunProgram(const std::vector<std::string>& argv);

// Runs a program and returns what it wrote to standard output; status receives its exit status.
std::string RunProgramOutput(const std::vector<std::string>& argv, int& status);

struct TextPicture {
  std::string text; // lines separated by "\n"
  std::string font;
  int pixels; // font size in pixels (the em)
  std::string ink;
  std::string ground;
};

// Renders text as a screen would show it, with a small margin, into a PNG file.
void RenderText(const TextPicture& picture, const std::filesystem::path& file);

// The first expected line not found, in order, among the lines read after the one found for the
// line before it (empty when there is none): a column read row by row with its neighbour, or a
// line lost, leaves some line without a match.
std::string FirstLineOutOfOrder(const std::vector<std::string>& expected, const std::vector<std::string>& read);

// Whether every named program is on the path.
bool HavePrograms(const std::vector<std::string>& names);

// The whole screen of a private X server (Xvfb) of the given size ("1920x1080") while the program
// runs on it, as a PNG file, taken once the program has drawn (two captures half a second apart
// agree and hold more than one colour). false when it could not be taken.
bool CaptureScreen(const std::string& size, const std::vector<std::string>& program,
                   const std::filesystem::path& png);

// A PNG whose valid IHDR claims the given size, followed by an empty IDAT and IEND.
std::string PngHeaderClaiming(std::uint32_t width, std::uint32_t height);

// The code points of UTF-8 text; a malformed byte stands for itself.
std::u32string CodePoints(const std::string& utf8);

// Character error rate: edit distance over the expected length, on code points.
double CharacterErrorRate(const std::string& expectedUtf8, const std::string& actualUtf8);

struct HttpReply {
  int status = 0; // 0: no reply at all
  std::string body;
  std::string retryAfter; // the Retry-After header, empty when there is none
};

// The service binary started as a child with the given extra options; waits until /healthz
// answers. Stopped with SIGTERM when destroyed.
class ServiceProcess {
public:
  ServiceProcess(const TestCertificates& certs, const std::vector<std::string>& options);
  // With another certificate and key; its readiness check trusts caFile. binary, when given, is
  // another build of the service (a benchmark's peer).
  ServiceProcess(const TestCertificates& certs, const std::vector<std::string>& options,
                 const TlsIdentity& identity, const std::filesystem::path& caFile,
                 const std::filesystem::path& binary = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool Running() const;
  // Resident and peak memory of the service, from /proc, in KiB.
  std::uint64_t ResidentKiB() const;
  std::uint64_t PeakKiB() const;
  // Threads and open descriptors of the service, from /proc.
  std::size_t Threads() const;
  std::size_t Descriptors() const;
  // What the service has written to its log so far.
  std::string LogText() const;
  // Sends SIGTERM and waits for the service to exit: its exit status, or -1 when it was still
  // running after patience (it is then killed) or did not exit normally.
  int Terminate(std::chrono::milliseconds patience);

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path logFile_;
};

// A client that checks the service's certificate against the test authority.
HttpReply Post(const TestCertificates& certs, int port, const std::string& body,
               const std::string& contentType = "application/x-www-form-urlencoded");
HttpReply Get(const TestCertificates& certs, int port, const std::string& path);

// A raw client connection, for clients that misbehave on purpose (slow, silent, half-sent).
class RawConnection {
public:
  // Plain TCP to 127.0.0.1:port, from the given loopback address (127.0.0.1 when empty), so that
  // tests can be many clients; Handshake() then makes it TLS, verifying the test authority.
  explicit RawConnection(int port, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Handshake(const TestCertificates& certs);
  // false once the peer has closed or reset the connection.
  bool Send(const std::string& bytes);
  // Everything the peer sends until it closes, or until the time is up.
  std::string ReceiveUntilClosed(std::chrono::milliseconds patience);
  // true when the peer closes (or resets) the connection within the time.
  bool ClosedByPeerWithin(std::chrono::milliseconds patience);
  // Without waiting: whether the peer has closed or reset the connection (its bytes unread).
  bool PeerHasClosed() const;
  // One reply, read up to the end its Content-Length gives; status 0 when none came in time.
  HttpReply ReceiveReply(std::chrono::milliseconds patience);

private:
  // One read of at most 4 KiB (appended to `into` when given): data, nothing yet (the socket's
  // short time-out passed), or the peer closed or failed.
  enum class ReadResult { Data, Nothing, Closed };
  ReadResult ReadOnce(std::string* into);

  std::string pending_; // read past the last reply
  UniqueFd fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

inline constexpr const char* kSuccessMarker = "\"msg\":\"success\"";

} // namespace ocrdesk::test
