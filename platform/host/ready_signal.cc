// A standing io_uring poll of one descriptor, looked at without system calls.
//
// The ring is set up with cooperative task running and the task-run flag:
// when the watched descriptor becomes readable, the kernel sets
// IORING_SQ_TASKRUN in the ring's shared flags at once, in the system call
// that queued the data, whichever process made it; the completion follows
// when this process next enters the kernel. So the flag, a posted
// completion or an overflow tells that something was queued, and their
// absence that nothing was.
#include "platform/host/ready_signal.h"

#include <liburing.h>
#include <poll.h>

namespace platform::host {
namespace {

constexpr unsigned kRingEntries = 8;
constexpr unsigned kSomethingPending = IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW;

}  // namespace

struct ReadySignal::Ring {
  io_uring ring{};
  bool set_up = false;
  int fd = -1;
  bool armed = false;

  ~Ring() {
    if (set_up) io_uring_queue_exit(&ring);
  }

  unsigned SharedFlags() const { return __atomic_load_n(ring.sq.kflags, __ATOMIC_ACQUIRE); }

  // Submits the standing poll; false when the kernel refuses it.
  bool Arm() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) return false;
    io_uring_prep_poll_multishot(sqe, fd, POLLIN);
    armed = io_uring_submit(&ring) == 1;
    return armed;
  }

  // Runs the kernel's pending work for the ring and takes every completion;
  // false when the poll ended and could not be submitted again.
  bool Drain() {
    if ((SharedFlags() & kSomethingPending) != 0 && io_uring_get_events(&ring) < 0) return false;
    unsigned head = 0;
    unsigned count = 0;
    io_uring_cqe* cqe = nullptr;
    bool still_armed = true;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++count;
      if ((cqe->flags & IORING_CQE_F_MORE) == 0) still_armed = false;
    }
    io_uring_cq_advance(&ring, count);
    return still_armed || Arm();
  }
};

ReadySignal::ReadySignal() = default;
ReadySignal::~ReadySignal() = default;

void ReadySignal::Watch(int fd) {
  Stop();
  auto ring = std::make_unique<Ring>();
  io_uring_params params{};
  params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  if (io_uring_queue_init_params(kRingEntries, &ring->ring, &params) != 0) return;
  ring->set_up = true;
  ring->fd = fd;
  if (!ring->Arm()) return;
  ring_ = std::move(ring);
}

void ReadySignal::Stop() { ring_.reset(); }

bool ReadySignal::Raised() const {
  if (!ring_) return true;
  return io_uring_cq_ready(&ring_->ring) > 0 || (ring_->SharedFlags() & kSomethingPending) != 0;
}

void ReadySignal::Lower() {
  if (ring_ && !ring_->Drain()) ring_.reset();
}

}  // namespace platform::host
