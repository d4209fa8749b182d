// Whether a descriptor may have become readable since it was last read,
// answered from memory that the kernel shares with the process instead of by
// a system call: an io_uring ring holds a standing poll of the descriptor,
// and the kernel raises the ring's flag or posts a completion within the
// system call (of this process or any other) that makes the descriptor
// readable, before that call returns. So whatever was queued before a look
// at the signal shows in it. Without io_uring (an old kernel, a sandbox that
// forbids it) the signal is always raised and the caller reads every time.
#ifndef TES_PLATFORM_HOST_READY_SIGNAL_H_
#define TES_PLATFORM_HOST_READY_SIGNAL_H_

#include <memory>

namespace platform::host {

class ReadySignal {
 public:
  ReadySignal();
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  // Starts watching `fd` for readability (stopping any earlier watch); the
  // signal stays raised for good when that is not possible.
  void Watch(int fd);
  // Stops watching; the signal is raised from then on.
  void Stop();
  // False only when nothing can have been queued on the watched descriptor
  // since the last Lower.
  bool Raised() const;
  // Takes the signal down; call it before reading the descriptor, so that
  // whatever is queued after the read raises it again.
  void Lower();

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_READY_SIGNAL_H_
