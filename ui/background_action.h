// TBackgroundAction: runs the window's long work (an analysis, a generation)
// on a thread of its own, so that the window's thread keeps handling events,
// and brings its progress and its end back to the window's thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include <QObject>

#include "model/errors.h"
#include "model/progress.h"

namespace pastiche {

// What a cancelled action's next progress report throws. An analysis that
// meets it takes the way of a failed allocation and drops what it built at
// once, rather than preparing a half-read model for generation that nobody
// will use; the handler that cancelled swallows it.
class ECancelled : public EOutOfMemory {};

class TBackgroundAction : public QObject {
  Q_OBJECT

public:
  // The work: runs on the worker thread and reports through progress.
  using TJob = std::function<void(const ProgressSink& progress)>;
  // Runs on this object's thread once the job has ended, with what it threw
  // (nullptr when it returned).
  using TDone = std::function<void(std::exception_ptr failure)>;

  explicit TBackgroundAction(QObject* parent = nullptr);
  // Cancels a running job and waits for its thread; done is not called.
  ~TBackgroundAction() override;

  // True from Start until done has been called.
  bool Running() const { return Busy; }

  // Starts job on a new thread; one job at a time. Each report of a new
  // percentage arrives here as a Progress signal, queued, in order, all of
  // them before done.
  void Start(TJob job, TDone done);

  // Makes the running job's next progress report throw ECancelled.
  void Cancel();

signals:
  void Progress(int percent);

private:
  void Finish(std::exception_ptr failure);

  std::thread Worker;
  std::atomic<bool> CancelRequested{false};
  bool Busy = false;
  TDone Done;
};

}  // namespace pastiche
