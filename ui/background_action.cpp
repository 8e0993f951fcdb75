#include "ui/background_action.h"

#include <utility>

namespace pastiche {

TBackgroundAction::TBackgroundAction(QObject* parent) : QObject(parent) {}

TBackgroundAction::~TBackgroundAction() {
  if (Worker.joinable()) {
    Cancel();
    Worker.join();
  }
}

void TBackgroundAction::Start(TJob job, TDone done) {
  Q_ASSERT(!Busy);
  // The thread of the previous job has posted its end and is finishing or
  // finished; Finish joined it.
  Busy = true;
  CancelRequested = false;
  Done = std::move(done);
  Worker = std::thread([this, job = std::move(job)] {
    // Generation reports after every token: only a change of percentage
    // crosses to the window's thread, so that at most 101 events are queued
    // however long the text.
    int posted = -1;
    const ProgressSink progress = [this, &posted](int percent) {
      if (CancelRequested.load(std::memory_order_relaxed)) throw ECancelled();
      if (percent == posted) return;
      posted = percent;
      QMetaObject::invokeMethod(
          this, [this, percent] { emit Progress(percent); }, Qt::QueuedConnection);
    };
    std::exception_ptr failure;
    try {
      job(progress);
    } catch (...) {
      failure = std::current_exception();
    }
    // Posted after every report, so that it is handled after them; dropped
    // with the posted reports if this object is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, failure] { Finish(failure); }, Qt::QueuedConnection);
  });
}

void TBackgroundAction::Cancel() { CancelRequested = true; }

void TBackgroundAction::Finish(std::exception_ptr failure) {
  // The job has ended; its thread has nothing left to do but return.
  Worker.join();
  Busy = false;
  TDone done = std::move(Done);
  Done = nullptr;
  if (done) done(std::move(failure));
}

}  // namespace pastiche
