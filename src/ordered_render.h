// An output made in pieces on worker threads, its texts handed on in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer_pool.h"
#include "text_store.h"
#include "tokenstream/token_stream.h"

namespace wlgen {

// Hands the makers of an output's pieces, in order, to `submit`.
using Feed = std::function<void(const std::function<void(ts::PieceMaker)>& submit)>;

// Makes and renders the pieces on worker threads (up to `worker_count`, or
// one a core, each started when a piece finds no other idle) while `feed`
// (on this thread) is still handing over later ones, then gives their texts
// to the sink in order. The first piece is rendered from the start of the output,
// the second after the first, and every later one as if it followed a piece
// that ended like the second one, which the generators' pieces do. Where the
// state before a piece turns out to be another one, the piece is rendered
// again here from the right state (its tokens are kept until it is known
// that this cannot happen), so the text is always that of rendering the
// whole output in one pass. A stop of `feed` stops the call; otherwise the
// first piece (in order) that stops it does, as when everything is made one
// step after another.
//
// With `remake_first`, the first piece depends on everything fed: the one
// fed first stands in for it (for the state the next pieces start from) and
// it is made again with `remake_first` once `feed` has returned and every
// other piece is made. It must render to the same end state as the
// stand-in: a piece that differs only in the text of its literals does.
//
// With `transient` (and no `remake_first`), each text goes to the sink as
// soon as it and those before it are done, also while `feed` is still
// handing over pieces, from the thread that finds it done (one call at a
// time), and is valid only while the sink has it; its memory then serves a
// later piece, and nothing goes into the store.
void render_in_order(const Feed& feed, TextStore& store, const TextSink& sink,
                     const ts::PieceMaker& remake_first = {}, std::size_t worker_count = 0,
                     bool transient = false);

// One render_in_order call: the pieces fed so far and what became of them,
// shared by the calling thread (which feeds the pieces in and, unless they
// are passed on, hands the texts to the sink) and the workers (which make
// and render them). Everything below is guarded by `mutex_`, but for what
// the calling thread alone touches.
class OrderedRender {
 public:
  OrderedRender(TextStore& store, const TextSink& sink, const ts::PieceMaker& remake_first,
                std::size_t worker_count, bool transient);
  // Stops the workers and waits for them.
  ~OrderedRender();
  OrderedRender(const OrderedRender&) = delete;
  OrderedRender& operator=(const OrderedRender&) = delete;

  // Takes every piece `feed` hands over and gives their texts to the sink;
  // once only.
  void run(const Feed& feed);

 private:
  using Lock = std::unique_lock<std::mutex>;

  struct Slot {
    ts::PieceMaker make;    // kept until it is known not to be made again
    std::string_view text;  // in the store
    std::string owned;      // the text instead, when passed on
    ts::RenderState after;
    bool ends_as_guess = false;
    std::exception_ptr error;
    bool done = false;
  };

  // The calling thread.
  void submit(ts::PieceMaker make);
  void start_worker();
  void hand_over_rest();

  // The workers.
  void work();
  void take_and_render();
  void finish_piece(Lock& lock, std::size_t i, std::exception_ptr error, ts::RenderState after,
                    const std::string& text);
  void fail(std::exception_ptr error);

  // Either, with the lock held.
  void free_makers_that_stand();
  void hand_over_next(Lock& lock);
  void pass_on_done(Lock& lock);

  // Which guessed state piece `i` is rendered from (for i > 0).
  static std::size_t guess_for(std::size_t i) { return i == 1 ? 0 : 1; }

  TextStore& store_;
  const TextSink& sink_;
  const ts::PieceMaker& remake_first_;
  // The first text can only go once every piece is made.
  const bool pass_on_;
  const std::size_t threads_;

  std::deque<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable work_to_do_;  // workers wait for a piece to take
  std::condition_variable guessed_;     // workers wait for the state they start from
  std::condition_variable ready_;       // the calling thread waits for a piece to be done
  std::condition_variable taken_;       // the calling thread waits for room to hand over more
  std::size_t next_ = 0;                // the next piece a worker takes
  std::size_t checked_ = 1;             // pieces whose rendering is known to stand
  bool fed_ = false, quit_ = false;
  std::size_t idle_ = 0;  // workers waiting for a piece
  std::size_t done_count_ = 0;

  // Passed on, a text is copied into a buffer that goes back once the sink
  // has had it.
  BufferPool spare_;

  // The states later pieces are rendered from: the second piece from the
  // state after the first, every other one from the state after the second
  // (the first piece of an output often is one of a kind, the others alike).
  ts::RenderState guess_[2];
  bool have_guess_[2] = {false, false};

  // The makers of pieces whose rendering stands, for the calling thread to
  // free (see `submit`).
  std::vector<ts::PieceMaker> done_makers_;

  // The texts go to the sink in order: on the calling thread at the end or,
  // passed on, from whichever thread finds the next piece done, one at a
  // time.
  ts::RenderState state_;
  bool any_ = false;
  char last_ = '\n';
  std::size_t handed_ = 0;  // pieces whose text the sink has had
  // Whether `state_` is the one the next piece was rendered from.
  bool state_as_guessed_ = true;
  bool handing_ = false;  // a thread is handing texts to the sink

  // What went wrong on a worker other than in making a piece (memory ran
  // out, say): it stops the call, at once.
  std::exception_ptr failure_;

  // The calling thread alone.
  std::vector<std::thread> workers_;
  std::size_t most_workers_;
  std::size_t most_waiting_;
};

}  // namespace wlgen
