// Intercepts of the TCP client: the raw-traffic log file and the throttle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "zeqSysUtils.h"
#include "zeqTCP_Client.h"

namespace zeq {

namespace {

// Formats the current local time to the millisecond. std::tm has no field finer than a second, so
// the milliseconds are taken separately as the remainder of the epoch count by 1000.
std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

TzeqIdLogFile::~TzeqIdLogFile() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile) std::fclose(FFile);
}

void TzeqIdLogFile::Open() {
  // Disconnect leaves the file open, so a later Connect finds FFile set and goes on appending to
  // it. The caller must hold FLock.
  if (FFile || FFilename.empty()) return;
  // Owner-only from the moment it exists: the log holds credentials in clear.
  const int fd = ::open(FFilename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0)
    throw EIdException("Could not open the log file \"" + FFilename + "\": " + std::strerror(errno));
  FFile = ::fdopen(fd, "a");
  // Until fdopen succeeds no FILE owns the descriptor, so it has to be closed here or it would
  // leak.
  if (!FFile) {
    ::close(fd);
    throw EIdException("Could not open the log file \"" + FFilename + "\".");
  }
}

void TzeqIdLogFile::WriteLine(const std::string& aLine) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FFile) return;  // could not be opened at connect: the failure was reported then
  const std::string line = TimeStamp() + " " + aLine + "\n";
  std::fwrite(line.data(), 1, line.size(), FFile);
  // Flushing per line keeps the log complete up to the last event if the process dies.
  std::fflush(FFile);
}

void TzeqIdLogFile::Connect(const std::string& aPeer) {
  {
    // The inner scope releases FLock before WriteLine takes it again; std::mutex is not recursive,
    // so holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(FLock);
    Open();  // raises: the connect fails with the reason
  }
  WriteLine("Stat Connected to " + aPeer + ".");
}
void TzeqIdLogFile::Disconnect() {
  WriteLine("Stat Disconnected.");
}

void TzeqIdLogFile::Receive(const std::uint8_t* aData, std::size_t aCount) {
  WriteLine("Recv " + std::to_string(aCount) + ": " + BytesToHex(aData, aCount));
}

void TzeqIdLogFile::Send(const std::uint8_t* aData, std::size_t aCount) {
  WriteLine("Sent " + std::to_string(aCount) + ": " + BytesToHex(aData, aCount));
}

void TzeqIdInterceptThrottler::Connect(const std::string& /*aPeer*/) {
  std::lock_guard<std::mutex> lock(FLock);
  FDisconnected = false;
}

void TzeqIdInterceptThrottler::Disconnect() {
  {
    // The flag changes under the lock so that a Delay between testing it and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(FLock);
    FDisconnected = true;
  }
  FClosed.notify_all();
}

void TzeqIdInterceptThrottler::Delay(std::size_t aCount) {
  const std::int64_t bps = FBitsPerSec.load();
  if (bps <= 0 || aCount == 0) return;
  // Bytes become bits, then microseconds: 1000 bytes at 8000 bits per second give 1000 * 8 *
  // 1000000 / 8000 = 1000000, one second.
  const auto wait = std::chrono::microseconds(static_cast<std::int64_t>(aCount) * 8 * 1000000 / bps);
  std::unique_lock<std::mutex> lock(FLock);
  // Disconnect ends the wait early, and the predicate absorbs spurious wakeups. Until Connect
  // clears the flag, later calls return at once.
  FClosed.wait_for(lock, wait, [this] { return FDisconnected; });
}

}  // namespace zeq
