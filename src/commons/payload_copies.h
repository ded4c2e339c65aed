// Copies of kept payloads left to another thread, and the fence that settles them: the proof
// every reader of kept payloads takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace commons {

// Copies of kept payloads that the keeping thread leaves to another thread: KeepPayload given a
// list gives each payload its room in the list's blocks at once, as always, and lists the copy
// here instead of making it. Until MakeAll has run (and whatever thread ran it has handed over
// to the readers) the payloads hold no bytes yet, and the bytes copied from must stay where
// they are.
class PayloadCopies {
 public:
  struct Copy {
    std::uint8_t* to;
    const std::uint8_t* from;
    std::size_t n;
  };
  // The copy of `n` bytes from `from` to `to`: listed in `list`, or made now when it is null.
  static void CopyOrList(PayloadCopies* list, std::uint8_t* to, const std::uint8_t* from, std::size_t n);

  bool empty() const { return copies_.empty(); }
  // The bytes the listed copies copy.
  std::size_t bytes() const { return bytes_; }
  // Makes every copy listed, in order, and empties the list.
  void MakeAll();

 private:
  std::vector<Copy> copies_;
  std::size_t bytes_ = 0;
};

// Proof that every copy of a kept payload listed so far has been made and handed over. Every
// reader of kept payloads (the SNI step, the clean-up, a split) takes one, and only a
// PayloadFence hands them out: a reader that does not pass the fence does not build.
class CopiesSettled {
 public:
  CopiesSettled(const CopiesSettled&) = default;

 private:
  friend class PayloadFence;
  CopiesSettled() = default;
};

// Where the copies of a run's kept payloads are settled: the run's fence makes the copies it
// listed and waits for those it handed to its copier thread.
class PayloadFence {
 public:
  virtual ~PayloadFence() = default;
  // Settles every copy listed so far; the proof readers of kept payloads need.
  CopiesSettled Settle() {
    SettleCopies();
    return CopiesSettled();
  }

 private:
  virtual void SettleCopies() = 0;
};

// The fence of code that lists no copies (every KeepPayload given no list): nothing to settle.
class CopiesMadeAtOnce final : public PayloadFence {
 private:
  void SettleCopies() override {}
};

}  // namespace commons
