// The stages of the counting threads and the queues between them.
#include "model/counting_pipeline.h"

#include <algorithm>
#include <new>

#include "model/errors.h"

namespace pastiche {

// Passes batches down a chain of threads, each counting its own share of the levels before
// queueing the batch for the next. Take hands out a free batch, Push to stage 0 starts it down the
// chain, and the last stage returns it to Free, which wakes Take. Finish sends a null batch behind
// the others, which ends each thread as it passes, and Check brings a stage's exception to its
// caller.
TCountingPipeline::TCountingPipeline(TNodeCounter& counter, int32_t depth, const TCountingPlan& plan)
    : First(plan.First), Counter(counter) {
  // The stages count levels First to depth between them, in equal shares.
  const size_t stages = plan.Stages;
  const int32_t levels = depth - First + 1;
  for (size_t k = 0; k < stages + 2; ++k) {
    Batches.push_back(std::make_unique<TBatch>());
    Free.push_back(Batches.back().get());
  }
  for (size_t k = 0; k < stages; ++k) {
    auto stage = std::make_unique<TStage>();
    stage->Queue.resize(Batches.size() + 1);
    // With First 3, depth 7 and two stages, the five levels split into 3 to 4 and 5 to 7: the
    // rounded end of one share is where the next begins, so no level is skipped or counted twice.
    stage->First = First + static_cast<int32_t>(k * static_cast<size_t>(levels) / stages);
    stage->Last = First - 1 + static_cast<int32_t>((k + 1) * static_cast<size_t>(levels) / stages);
    Stages.push_back(std::move(stage));
  }
  try {
    // Threads start once Stages is complete, because Run reads its size and the next stage without
    // a lock.
    for (size_t k = 0; k < stages; ++k) Stages[k]->Thread = TPooledThread([this, k] { Run(k); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the threads already started are
    // stopped here.
    Finish();
    throw;
  }
}

TBatch* TCountingPipeline::Take() {
  std::unique_lock lock(FreeMutex);
  FreeReady.wait(lock, [&] { return !Free.empty(); });
  TBatch* batch = Free.back();
  Free.pop_back();
  return batch;
}

void TCountingPipeline::Finish() {
  if (Stages.empty()) return;
  Push(0, nullptr);
  for (auto& stage : Stages)
    if (stage->Thread.joinable()) stage->Thread.join();
  // Makes a second call, such as the destructor's, return at once.
  Stages.clear();
}

void TCountingPipeline::Check() {
  if (!Failed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(FailureMutex);
  std::rethrow_exception(Failure);
}

size_t TCountingPipeline::Bytes() const {
  size_t bytes = 0;
  for (const auto& batch : Batches)
    bytes += batch->Ids.capacity() * sizeof(TokenId) + batch->Current.capacity() * sizeof(uint32_t);
  return bytes;
}

void TCountingPipeline::Push(size_t k, TBatch* batch) {
  TStage& stage = *Stages[k];
  {
    std::lock_guard lock(stage.Mutex);
    // The slot wraps around: Front 3 with 2 queued in a ring of 5 gives slot 0.
    stage.Queue[(stage.Front + stage.Queued++) % stage.Queue.size()] = batch;
  }
  stage.Ready.notify_one();
}

void TCountingPipeline::Run(size_t k) {
  TStage& stage = *Stages[k];
  for (;;) {
    TBatch* batch;
    {
      AwaitAwake([&] { return stage.Queued.load(std::memory_order_acquire) > 0; });
      std::unique_lock lock(stage.Mutex);
      // Tested again under the lock, which is what guards Front and the slot read next.
      stage.Ready.wait(lock, [&] { return stage.Queued > 0; });
      batch = stage.Queue[stage.Front];
      stage.Front = (stage.Front + 1) % stage.Queue.size();
      --stage.Queued;
    }
    if (batch != nullptr && !Failed.load(std::memory_order_acquire)) {
      try {
        for (int32_t level = stage.First; level <= stage.Last; ++level)
          if (level == 1) Counter.CountFirstLevel(*batch);
          else Counter.CountLevel(level, *batch);
      } catch (const std::bad_alloc&) {
        Fail(OutOfMemory);
      } catch (...) {
        Fail(std::current_exception());
      }
    }
    // The null batch is passed on too, but the last stage keeps it out of Free.
    if (k + 1 < Stages.size()) {
      Push(k + 1, batch);
    } else if (batch != nullptr) {
      {
        std::lock_guard lock(FreeMutex);
        Free.push_back(batch);
      }
      FreeReady.notify_one();
    }
    if (batch == nullptr) return;
  }
}

void TCountingPipeline::Fail(std::exception_ptr failure) {
  std::lock_guard lock(FailureMutex);
  if (!Failed.load(std::memory_order_relaxed)) {
    Failure = std::move(failure);
    Failed.store(true, std::memory_order_release);
  }
}

}  // namespace pastiche
