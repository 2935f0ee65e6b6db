// Lifeline: the one guard of an object that hands out callbacks (a callback it gave a
// connection, a handler it registered on a server it does not own, a task of another
// component, or, for the brain, every thread that runs its code). It is shared
// (std::shared_ptr) between the object and every such callback, so it outlives the object. A
// callback enters it, naming itself, before it touches the object and leaves it when done; the
// object's destructor closes it before it frees anything.
//
// The rule, for every owner: the guarded state is never freed while a callback is inside.
// Past a bound the owner is told who is inside (to log it) and may cancel what they wait on;
// then it either keeps waiting (Close) or, where a thread may stay inside for good, keeps the
// guarded state alive instead of waiting (CloseOrKeep: the caller leaks it).
//
// A thread inside may step away while it waits on something outside the object that can
// outlast it (Away/ComeBack): it is not counted as inside meanwhile, and once it comes back to
// a closed guard it must touch nothing of the object.
//
// Thread safety: every method is safe for concurrent use.
#ifndef MAVREL_BASE_LIFELINE_H_
#define MAVREL_BASE_LIFELINE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mavrel {

class Lifeline {
 public:
  // One thread inside for as long as it lives, when it could enter (operator bool). `who`
  // names the callback in the report of who is inside; it must outlive the scope (a literal).
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Lifeline> line, std::string_view who = "callback")
        : line_(std::move(line)), who_(who), in_(line_ != nullptr && line_->Enter(who_)) {}
    ~Scope() {
      if (in_) line_->Leave(who_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return in_; }

   private:
    std::shared_ptr<Lifeline> line_;
    std::string_view who_;
    bool in_;
  };

  static std::shared_ptr<Lifeline> Make() { return std::make_shared<Lifeline>(); }

  // False once the guard is closed (or refused); otherwise the caller is inside until Leave().
  bool Enter(std::string_view who = "callback");
  void Leave(std::string_view who = "callback");
  // The caller, inside, steps away for a wait outside the object.
  void GoAway(std::string_view who = "callback");
  // Back from that wait: false when the guard was closed meanwhile (the caller is not inside).
  bool ComeBack(std::string_view who = "callback");

  // Nothing enters any more. Idempotent.
  void Refuse();
  bool refused() const;

  // Refuses new entries and waits until nobody is inside or away. Each time `bound` passes
  // with someone still there, `report` is told who (Inside()) and how long it has waited; after
  // the first bound `late` runs once (it cancels what the callbacks wait on). Never returns
  // while a callback is inside.
  using Report = std::function<void(const std::string& inside, int64_t waited_ms)>;
  void Close(std::chrono::milliseconds bound, const Report& report,
             const std::function<void()>& late = {});

  // The brain's form, for threads that may never leave: entries stay open while it waits up to
  // `bound`; past it `report` is told who is there, `late` runs, and it waits up to `grace`
  // more. Then nothing enters any more, and it returns how many are still inside: the caller
  // must then keep the guarded state alive for good. A second call returns that count at once.
  int CloseOrKeep(std::chrono::milliseconds bound, const Report& report,
                  const std::function<void()>& late, std::chrono::milliseconds grace);

  // Who is inside or away now, as "name" or "name x3" joined by ", "; empty when nobody.
  std::string Inside() const;
  int inside() const;
  // Whether CloseOrKeep has begun.
  bool closing() const;

 private:
  std::string InsideLocked() const;  // REQUIRES(mu_)
  bool EmptyLocked() const { return inside_ == 0 && away_ == 0; }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool refused_ = false;  // GUARDED_BY(mu_)
  bool closed_ = false;   // GUARDED_BY(mu_): CloseOrKeep has run
  int inside_ = 0;        // GUARDED_BY(mu_)
  int away_ = 0;          // GUARDED_BY(mu_)
  // Per name: threads inside, threads away. Names stay once seen (they are few).
  std::map<std::string, std::pair<int, int>, std::less<>> who_;  // GUARDED_BY(mu_)
};

}  // namespace mavrel

#endif  // MAVREL_BASE_LIFELINE_H_
