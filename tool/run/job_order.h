// What keeps a run whose inputs are worked at once by several jobs as it would be with one:
// what each input prints and records comes out in input order, and inputs claim their output
// names in input order.
#ifndef VELLORIS_CLI_JOB_ORDER_H
#define VELLORIS_CLI_JOB_ORDER_H

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace vcli {

// The text, summary lines and report sections of each input, let out in input order whatever
// order the inputs finish in. An input's events run at once while every earlier input has
// finished (the input at the head), else they are held until then. They run one at a time,
// under a lock of their own, on whichever job's thread lets them out.
class InOrder {
  public:
    explicit InOrder(std::size_t inputs);

    // Runs `event` for input `index` now, or once every input before it has finished.
    void Post(std::size_t index, std::function<void()> event);
    // Input `index` posts nothing more: the inputs after it may follow.
    void Finish(std::size_t index);
    // Rethrows the first exception an event threw (events are not run after it).
    void RethrowFirstError();

  private:
    void Run(std::function<void()> &event);

    std::mutex lock_;
    std::size_t head_ = 0;
    std::vector<std::vector<std::function<void()>>> held_;
    std::vector<bool> finished_;
    std::exception_ptr error_;
};

// Turns taken in input order: input i goes once inputs 0 to i - 1 have gone. An input's names
// are claimed when its image is open, which the jobs reach in any order; claiming in turn makes
// the earlier input keep a name and the later one be refused, however the jobs run.
class Turns {
  public:
    // Waits for the turn of input `index`.
    void Wait(std::size_t index);
    // The turn of input `index` is over; the next input's begins. Once per input, after Wait.
    void Pass(std::size_t index);

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
};

// An input's turn held from Take() to Pass(), or to its end: an input that never reaches its
// claim (it failed to open) still passes its turn on, once the inputs before it have.
class Turn {
  public:
    Turn(Turns &turns, std::size_t index) : turns_(turns), index_(index) {}
    ~Turn();
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    void Take();
    void Pass();

  private:
    Turns &turns_;
    std::size_t index_;
    bool taken_ = false;
    bool passed_ = false;
};

}  // namespace vcli

#endif
