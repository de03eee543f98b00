// Internal: counts the bytes a connection and the whole server hold for
// requests and answers in flight, against their limits. A connection's budget
// has the server's as parent: bytes taken from one are taken from both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace ordex::rpc::detail {

class TByteBudget {
 public:
  enum class TResult { Taken, OverOwn, OverParent };

  explicit TByteBudget(std::uint64_t Limit, std::shared_ptr<TByteBudget> Parent = nullptr)
      : FLimit(Limit), FParent(std::move(Parent)) {}

  std::uint64_t Limit() const noexcept { return FLimit; }
  std::uint64_t Used() const noexcept { return FUsed.load(); }
  const std::shared_ptr<TByteBudget>& Parent() const noexcept { return FParent; }

  // Takes Bytes when they fit under this limit and the parent's; nothing is
  // taken when they do not.
  TResult TryTake(std::uint64_t Bytes) noexcept {
    if (!TakeOwn(Bytes)) return TResult::OverOwn;
    if (FParent && !FParent->TakeOwn(Bytes)) {
      FUsed -= Bytes;
      return TResult::OverParent;
    }
    return TResult::Taken;
  }
  // Whether Bytes would fit now, here and in the parent (nothing is taken).
  TResult Check(std::uint64_t Bytes) const noexcept {
    const auto Fits = [Bytes](const TByteBudget& B) {
      const std::uint64_t Used = B.FUsed.load();
      return Bytes <= B.FLimit && Used <= B.FLimit - Bytes;
    };
    if (!Fits(*this)) return TResult::OverOwn;
    if (FParent && !Fits(*FParent)) return TResult::OverParent;
    return TResult::Taken;
  }
  // Takes Bytes whatever the limits (bytes already in memory, e.g. an answer).
  void Take(std::uint64_t Bytes) noexcept {
    FUsed += Bytes;
    if (FParent) FParent->FUsed += Bytes;
  }
  void Give(std::uint64_t Bytes) noexcept {
    FUsed -= Bytes;
    if (FParent) FParent->FUsed -= Bytes;
  }

 private:
  bool TakeOwn(std::uint64_t Bytes) noexcept {
    std::uint64_t Now = FUsed.load();
    do {
      if (Bytes > FLimit || Now > FLimit - Bytes) return false;
    } while (!FUsed.compare_exchange_weak(Now, Now + Bytes));
    return true;
  }

  const std::uint64_t FLimit;
  const std::shared_ptr<TByteBudget> FParent;
  std::atomic<std::uint64_t> FUsed{0};
};

// Bytes taken from a budget, given back when this is destroyed or reset.
class THeldBytes {
 public:
  THeldBytes() = default;
  THeldBytes(std::shared_ptr<TByteBudget> Budget, std::uint64_t Bytes) noexcept
      : FBudget(std::move(Budget)), FBytes(Bytes) {}
  THeldBytes(THeldBytes&& O) noexcept : FBudget(std::move(O.FBudget)), FBytes(std::exchange(O.FBytes, 0)) {}
  THeldBytes& operator=(THeldBytes&& O) noexcept {
    if (this != &O) {
      Reset();
      FBudget = std::move(O.FBudget);
      FBytes = std::exchange(O.FBytes, 0);
    }
    return *this;
  }
  ~THeldBytes() { Reset(); }

  // Holds Bytes already in memory, taken whatever the limits.
  static THeldBytes Forced(std::shared_ptr<TByteBudget> Budget, std::uint64_t Bytes) noexcept {
    Budget->Take(Bytes);
    return THeldBytes(std::move(Budget), Bytes);
  }
  // Takes Bytes more from Budget (which must be the one held, if any).
  TByteBudget::TResult TryGrow(const std::shared_ptr<TByteBudget>& Budget, std::uint64_t Bytes) noexcept {
    const auto R = Budget->TryTake(Bytes);
    if (R == TByteBudget::TResult::Taken) {
      FBudget = Budget;
      FBytes += Bytes;
    }
    return R;
  }
  std::uint64_t Bytes() const noexcept { return FBytes; }
  void Reset() noexcept {
    if (FBudget && FBytes) FBudget->Give(FBytes);
    FBudget.reset();
    FBytes = 0;
  }

 private:
  std::shared_ptr<TByteBudget> FBudget;
  std::uint64_t FBytes = 0;
};

}  // namespace ordex::rpc::detail
