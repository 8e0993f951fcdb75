// The counting threads of an analysis in the node layout, and the sharing
// of the levels among them: each level is counted by one thread, in file
// order, so that the result does not depend on the number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "model/analysis_plan.h"
#include "model/errors.h"
#include "model/node_counter.h"
#include "model/thread_pool.h"

namespace pastiche {

// Each stage owns a range of levels and takes the batches in the order they
// were sent, so each level sees the windows in file order, as one thread
// would. A failure on a stage is kept and handed to the reading thread; the
// batches still pass through, uncounted, so that nobody waits for them.
class TCountingPipeline {
public:
  // Starts the stages of plan; throws std::system_error when the system has
  // no threads to give.
  TCountingPipeline(TNodeCounter& counter, int32_t depth, const TCountingPlan& plan);
  ~TCountingPipeline() { Finish(); }
  TCountingPipeline(const TCountingPipeline&) = delete;
  TCountingPipeline& operator=(const TCountingPipeline&) = delete;

  // A batch to fill; waits while every batch is on its way.
  TBatch* Take();
  // The first level the stages count; the reading thread counts the ones
  // before it.
  const int32_t First;
  // Sends a batch counted up to level First - 1 on to the other levels.
  void Send(TBatch* batch) { Push(0, batch); }

  // Waits until every batch sent is counted and stops the threads.
  void Finish();
  // Rethrows the first failure of a stage, if there was one.
  void Check();

  // The bytes of the batches.
  size_t Bytes() const;

private:
  struct TStage {
    int32_t First = 0;
    int32_t Last = 0;
    std::mutex Mutex;
    std::condition_variable Ready;
    // The batches queued, in a ring as large as the batches there are (and
    // the end mark), so that passing one on never allocates.
    std::vector<TBatch*> Queue;  // nullptr: no more batches
    size_t Front = 0;
    // Changed under Mutex; read without it while the stage waits awake.
    std::atomic<size_t> Queued{0};
    TPooledThread Thread;
  };

  void Push(size_t k, TBatch* batch);
  void Run(size_t k);
  void Fail(std::exception_ptr failure);

  TNodeCounter& Counter;
  // Made while there is memory: where an allocation has failed, making the
  // exception could fail too, and nothing on a stage's thread would catch
  // that.
  const std::exception_ptr OutOfMemory = std::make_exception_ptr(EOutOfMemory());
  std::vector<std::unique_ptr<TStage>> Stages;
  std::vector<std::unique_ptr<TBatch>> Batches;
  std::mutex FreeMutex;
  std::condition_variable FreeReady;
  std::vector<TBatch*> Free;
  std::atomic<bool> Failed{false};
  std::mutex FailureMutex;
  std::exception_ptr Failure;
};

}  // namespace pastiche
