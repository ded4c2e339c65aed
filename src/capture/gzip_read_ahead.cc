#include "capture/gzip_read_ahead.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "base/bounded_queue.h"
#include "base/stage.h"
#include "base/thread_annotations.h"

namespace capture {

namespace {

// Buffers of one size that come back when the last slab over them is dropped, on whichever
// thread that happens, to be filled again: warm memory, and no fresh pages for the kernel to
// fault in and clear. Shared by the slabs, which may outlive the stream that made them.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  BufferPool(std::size_t bytes, std::size_t keep) : bytes_(bytes), keep_(keep) {}
  ~BufferPool() {
    for (std::uint8_t* p : free_) delete[] p;
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A slab over a buffer of the pool, given back when its last reference goes. May throw
  // std::bad_alloc.
  Slab Take() {
    std::uint8_t* p = nullptr;
    {
      base::MutexLock lock(mu_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
      }
    }
    if (p == nullptr) p = new std::uint8_t[bytes_];
    try {
      return Slab(p, Recycler{shared_from_this()});
    } catch (...) {
      delete[] p;  // the deleter was not taken on
      throw;
    }
  }

 private:
  struct Recycler {
    std::shared_ptr<BufferPool> pool;
    void operator()(std::uint8_t* p) const { pool->Give(p); }
  };
  void Give(std::uint8_t* p) {
    {
      base::MutexLock lock(mu_);
      if (free_.size() < keep_) {
        free_.push_back(p);
        return;
      }
    }
    delete[] p;
  }

  const std::size_t bytes_;
  const std::size_t keep_;
  base::Mutex mu_;
  std::vector<std::uint8_t*> free_ GUARDED_BY(mu_);
};

// Inflates ahead on a thread of its own, into slabs that the reader copies from. The producing thread alone reads the
// inflater; the reader alone holds the slab it reads from and checks the members' trailers
// against the bytes as it takes them; the slabs in between, and how the stream ended, pass
// under the mutex.
class ReadAhead final : public ByteStream {
 public:
  explicit ReadAhead(std::unique_ptr<GzipInflater> in) : in_(std::move(in)) {}
  ~ReadAhead() override {
    stop_.store(true, std::memory_order_relaxed);
    // The producer may wait for room: take slabs until it has closed the queue. The stream
    // never waits for long, so it stops after the slab in hand.
    if (thread_.Started()) {
      Chunk drain;
      while (ready_.Pop(drain)) drain = Chunk();
    }
    thread_.Join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the producing thread; false when no thread can be had (the inflater is then left
  // to be read directly, and checks the trailers itself).
  bool Start() {
    in_->LeaveChecksToReader(true);
    try {
      thread_ = base::StageThread("flowsift-gunzip", [this] { Run(); });
    } catch (const std::system_error&) {
      in_->LeaveChecksToReader(false);
      return false;
    }
    return true;
  }
  std::unique_ptr<GzipInflater> TakeStream() { return std::move(in_); }

  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n) {
      // Once some bytes are in hand, no wait for more.
      if (pos_ == current_.size && (out > 0 ? !NextIfReady() : !Next())) break;
      const std::size_t k = std::min(n - out, current_.size - pos_);
      std::memcpy(dst + out, current_.slab.get() + pos_, k);
      pos_ += k;
      out += k;
    }
    if (out > 0) return static_cast<std::ptrdiff_t>(out);
    return error_.empty() ? 0 : -1;
  }

 private:
  // Bytes inflated into a slab at a time.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  // Slabs read ahead at most: enough that the inflating thread goes on while the threads
  // after the reader are busy for a while.
  static constexpr std::size_t kChunks = 16;
  struct Chunk {
    Slab slab;
    std::size_t size = 0;     // bytes inflated into it
    std::uint64_t start = 0;  // offset in the inflated stream of the first
    // The members whose trailers were read while it was filled: their data ends in it, or
    // where it starts.
    std::vector<GzipMemberEnd> ends;
  };

  // Makes the next slab current, waiting for it. False once the stream has ended and every
  // slab is read: its failure becomes this stream's.
  bool Next() { return Advance(/*wait=*/true); }
  // Likewise, but false without waiting when no slab is ready yet (the stream may go on).
  bool NextIfReady() { return Advance(/*wait=*/false); }

  bool Advance(bool wait) {
    Chunk done = std::move(current_);  // given back to the pool outside the lock
    current_ = Chunk();
    pos_ = 0;
    while (current_.size == 0) {
      if (bad_checksum_) {
        error_ = kInvalidChecksum;
        return false;
      }
      if (!wait) {
        if (!ready_.TryPop(current_)) return false;  // none yet, or the end: the next wait tells
      } else if (!ready_.Pop(current_)) {
        // Closed and empty: how the stream ended was written before the queue closed.
        if (failed_) std::rethrow_exception(failed_);
        error_ = end_error_;
        cut_short_ = end_cut_short_;
        return false;
      }
      Check(current_);
    }
    return true;
  }

  // Checks the members that end in `c` against the bytes before their ends, and counts the
  // rest towards the next. A member that fails ends the stream after its last byte.
  void Check(Chunk& c) {
    std::size_t at = 0;
    auto take = [&](std::size_t to) {
      if (to > at) crc_ = crc32_gzip_refl(crc_, c.slab.get() + at, to - at);
      size_ += to - at;
      at = to;
    };
    for (const GzipMemberEnd& e : c.ends) {
      take(static_cast<std::size_t>(e.at - c.start));
      if (crc_ != e.crc || static_cast<std::uint32_t>(size_) != e.size) {
        c.size = at;
        bad_checksum_ = true;
        return;
      }
      crc_ = 0;
      size_ = 0;
    }
    take(c.size);
  }

  void Run() {
    std::shared_ptr<BufferPool> pool;
    std::uint64_t inflated = 0;
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) break;
      Chunk chunk;
      chunk.start = inflated;
      bool ended = false;
      std::exception_ptr failed;
      try {
        // Kept: the slabs read ahead, those the reader and its packets still hold, and a few more.
        if (!pool) pool = std::make_shared<BufferPool>(kChunkBytes, 2 * kChunks);
        chunk.slab = pool->Take();
        std::uint8_t* const at = chunk.slab.get();
        while (chunk.size < kChunkBytes) {
          const std::ptrdiff_t r = in_->Read(at + chunk.size, kChunkBytes - chunk.size);
          in_->TakeMemberEnds(chunk.ends);
          if (r <= 0) {
            ended = true;
            break;
          }
          chunk.size += static_cast<std::size_t>(r);
        }
      } catch (...) {
        failed = std::current_exception();  // out of memory: the reader meets it
        ended = true;
      }
      inflated += chunk.size;
      if (chunk.size > 0 || !chunk.ends.empty()) ready_.Push(std::move(chunk));
      if (ended) {
        end_error_ = in_->error();
        end_cut_short_ = in_->cut_short();
        failed_ = failed;
        break;
      }
    }
    ready_.Close();  // publishes how the stream ended to the reader
  }

  std::unique_ptr<GzipInflater> in_;          // read by the producing thread only, once it runs
  base::BoundedQueue<Chunk> ready_{kChunks};  // read ahead, in stream order
  std::atomic<bool> stop_{false};             // the reader is gone
  // How the stream ended: written by the producer before it closes the queue, read by the
  // reader once the queue is closed and empty.
  std::string end_error_;
  bool end_cut_short_ = false;
  std::exception_ptr failed_;  // what the producer threw
  Chunk current_;              // the reader's: the slab it reads from
  std::size_t pos_ = 0;        // the reader's: bytes of current_ read
  std::uint32_t crc_ = 0;      // the reader's: of the current member's bytes so far
  std::uint64_t size_ = 0;     // the reader's: the current member's bytes so far
  bool bad_checksum_ = false;  // the reader's: the stream ends with current_
  base::StageThread thread_;
};

}  // namespace

std::unique_ptr<ByteStream> InflateAhead(std::unique_ptr<GzipInflater> inflater) {
  auto ahead = std::make_unique<ReadAhead>(std::move(inflater));
  if (ahead->Start()) return ahead;
  return ahead->TakeStream();
}

}  // namespace capture
