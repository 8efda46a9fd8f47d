#include "ordered_render.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wlgen {

void render_in_order(const Feed& feed, TextStore& store, const TextSink& sink,
                     const ts::PieceMaker& remake_first, std::size_t worker_count, bool transient) {
  OrderedRender(store, sink, remake_first, worker_count, transient).run(feed);
}

OrderedRender::OrderedRender(TextStore& store, const TextSink& sink,
                             const ts::PieceMaker& remake_first, std::size_t worker_count,
                             bool transient)
    : store_(store),
      sink_(sink),
      remake_first_(remake_first),
      pass_on_(transient && !remake_first),
      threads_(worker_count > 0
                   ? worker_count
                   : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16)),
      // Workers are started as pieces come and find none idle, so that the
      // reading starts at once and a small input starts only the few it
      // needs. Where the system will not start another, those there are do
      // the work.
      most_workers_(threads_),
      // The reading waits while a few pieces a worker are still to be made,
      // so that what they read is not all held at once when the workers
      // fall behind.
      most_waiting_(4 * threads_) {
  workers_.reserve(threads_);
}

OrderedRender::~OrderedRender() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_to_do_.notify_all();
  guessed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void OrderedRender::run(const Feed& feed) {
  feed([this](ts::PieceMaker make) { submit(std::move(make)); });
  {
    const std::lock_guard lock(mutex_);
    fed_ = true;
  }
  work_to_do_.notify_all();
  hand_over_rest();
}

// What a maker holds (a piece's interface, say) was made on this thread,
// and is freed here too: a block freed on another thread goes back to this
// thread's heap only through its lock, slowing down the reading.
void OrderedRender::submit(ts::PieceMaker make) {
  std::vector<ts::PieceMaker> free_here;
  bool wake = false, start = false;
  {
    Lock lock(mutex_);
    taken_.wait(lock, [&] { return failure_ || slots_.size() - next_ < most_waiting_; });
    if (failure_) std::rethrow_exception(failure_);
    slots_.emplace_back().make = std::move(make);
    free_here.swap(done_makers_);
    // A sleeping worker is woken once a few pieces wait (or when none is
    // awake): each wakeup is a system call on this thread, and a worker
    // takes every piece there is before it sleeps again.
    wake = idle_ > 0 && (slots_.size() - next_ >= 4 || idle_ == workers_.size());
    start = idle_ == 0 && workers_.size() < most_workers_;
  }
  if (wake) work_to_do_.notify_one();
  if (start) start_worker();
}

void OrderedRender::start_worker() {
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    if (workers_.empty()) throw;
    most_workers_ = workers_.size();
  }
}

// Once everything is fed: hands the texts not yet handed on to the sink in
// order, or waits for the workers to pass them on.
void OrderedRender::hand_over_rest() {
  Lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] {
      return failure_ || (!handing_ && (handed_ == slots_.size() || slots_[handed_].done));
    });
    if (failure_) std::rethrow_exception(failure_);
    if (handed_ == slots_.size()) break;
    if (slots_[handed_].error) std::rethrow_exception(slots_[handed_].error);
    // What the first piece is made again from may come from every other.
    if (handed_ == 0 && remake_first_) {
      ready_.wait(lock, [&] { return failure_ || done_count_ == slots_.size(); });
      if (failure_) std::rethrow_exception(failure_);
    }
    handing_ = true;
    hand_over_next(lock);
    handing_ = false;
  }
  lock.unlock();
  // render() ends a non-empty text with a line break.
  if (any_ && last_ != '\n') sink_(store_.keep("\n"));
}

void OrderedRender::work() {
  try {
    take_and_render();
  } catch (...) {
    fail(std::current_exception());
  }
}

void OrderedRender::fail(std::exception_ptr error) {
  const std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(error);
  quit_ = true;
  work_to_do_.notify_all();
  guessed_.notify_all();
  ready_.notify_all();
  taken_.notify_all();
}

// A worker's loop: takes the next piece, makes it and renders it from the
// state guessed for it, until there are none left or the call stops.
void OrderedRender::take_and_render() {
  // Each piece is rendered here and then copied into the store (or a
  // spare), so that this memory serves every piece the worker renders.
  std::string text;
  Lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_to_do_.wait(lock, [&] { return quit_ || next_ < slots_.size() || fed_; });
    --idle_;
    if (quit_ || next_ >= slots_.size()) return;
    const std::size_t i = next_++;
    const ts::PieceMaker& make = slots_[i].make;
    lock.unlock();
    taken_.notify_one();
    ts::TokenStream piece;
    text.clear();
    ts::RenderState after;
    std::exception_ptr error;
    try {
      piece = make();
    } catch (...) {
      error = std::current_exception();
    }
    ts::RenderState from;
    if (i > 0) {
      const std::size_t g = guess_for(i);
      lock.lock();
      guessed_.wait(lock, [&] { return quit_ || have_guess_[g]; });
      if (quit_) return;
      from = guess_[g];
      lock.unlock();
    }
    try {
      if (!error) after = ts::render_piece(piece, from, text);
    } catch (...) {
      error = std::current_exception();
    }
    piece = {};
    finish_piece(lock, i, error, std::move(after), text);
  }
}

// With the lock released: keeps the text of piece `i` (rendered into
// `text`, or stopped with `error`), marks the piece done and, passed on,
// hands on what is done. Returns with the lock held.
void OrderedRender::finish_piece(Lock& lock, std::size_t i, std::exception_ptr error,
                                 ts::RenderState after, const std::string& text) {
  const std::string_view kept = error || pass_on_ ? std::string_view() : store_.keep(text);
  std::string owned;
  if (pass_on_ && !error) owned = spare_.copy(text);
  lock.lock();
  if (i < 2) {
    guess_[i] = after;
    have_guess_[i] = true;
    guessed_.notify_all();
  }
  Slot& slot = slots_[i];
  // Whether the next piece was rendered from the state this one ends in.
  slot.ends_as_guess = !error && after == guess_[guess_for(i + 1)];
  slot.text = kept;
  slot.owned = std::move(owned);
  slot.after = std::move(after);
  slot.error = error;
  slot.done = true;
  ++done_count_;
  free_makers_that_stand();
  ready_.notify_one();
  pass_on_done(lock);
}

// A piece's tokens are dropped once it is rendered; one rendered from the
// wrong state is made again. Takes out the makers (with what they read) of
// pieces whose rendering stands (the piece before ended in the guessed
// state, and so did all before it).
void OrderedRender::free_makers_that_stand() {
  while (checked_ < slots_.size() && slots_[checked_].done && slots_[checked_ - 1].done) {
    if (!slots_[checked_ - 1].ends_as_guess || slots_[checked_ - 1].error) return;
    done_makers_.push_back(std::move(slots_[checked_].make));
    ++checked_;
  }
}

// With piece `handed_` done without a stop: takes the piece and gives its
// text to the sink, the lock released meanwhile.
void OrderedRender::hand_over_next(Lock& lock) {
  const std::size_t i = handed_;
  const bool again_here = i > 0 && !state_as_guessed_;
  ts::PieceMaker make;
  if (again_here) make = slots_[i].make;
  std::string_view text = pass_on_ ? std::string_view() : slots_[i].text;
  std::string owned = std::move(slots_[i].owned);
  ts::RenderState after = std::move(slots_[i].after);
  state_as_guessed_ = slots_[i].ends_as_guess;
  lock.unlock();
  if (pass_on_) text = owned;
  std::string again;  // a piece rendered again here
  if (i == 0 && remake_first_) {
    after = ts::render_piece(remake_first_(), state_, again);
    text = store_.keep(again);
    // The pieces after it were rendered from the stand-in's end state, and
    // some may have been freed already.
    if (!(after == guess_[0])) {
      throw std::logic_error("the first piece made again ends unlike its stand-in");
    }
  } else if (again_here) {
    // Not taken out by free_makers_that_stand(): the piece before did not
    // end as guessed.
    if (!make) throw std::logic_error("a piece to make again has no maker");
    after = ts::render_piece(make(), state_, again);
    text = pass_on_ ? std::string_view(again) : store_.keep(again);
    state_as_guessed_ = after == guess_[guess_for(i + 1)];
  }
  state_ = std::move(after);
  if (!text.empty()) {
    any_ = true;
    last_ = text.back();
    sink_(text);
  }
  if (pass_on_) spare_.give_back(std::move(owned));
  lock.lock();
  ++handed_;
}

// Passed on: hands on the pieces done, in order, unless another thread is
// at it (which then goes on to those done meanwhile).
void OrderedRender::pass_on_done(Lock& lock) {
  if (!pass_on_ || handing_) return;
  handing_ = true;
  while (handed_ < slots_.size() && slots_[handed_].done && !slots_[handed_].error) {
    hand_over_next(lock);
  }
  handing_ = false;
  ready_.notify_one();
}

}  // namespace wlgen
