// TBackgroundAction on its own: what of a job's reports crosses to the
// window's thread, and how a running job ends when the action goes.

#include <atomic>
#include <exception>
#include <memory>

#include <QSemaphore>
#include <QSignalSpy>

#include "test_main.h"
#include "ui/background_action.h"

using namespace pastiche;

class TBackgroundActionTest : public QObject {
  Q_OBJECT

private slots:
  void onlyNewPercentagesCrossToTheWindowsThread_data();
  void onlyNewPercentagesCrossToTheWindowsThread();
  void destroyingARunningActionCancelsItAtItsNextReport();
};

void TBackgroundActionTest::onlyNewPercentagesCrossToTheWindowsThread_data() {
  // However many reports the job makes, each percentage crosses once, in
  // order: at most 101 signals per action.
  QTest::addColumn<int>("reports");
  QTest::newRow("ten") << 10;
  QTest::newRow("a thousand") << 1000;
  QTest::newRow("a million") << 1000000;
}

void TBackgroundActionTest::onlyNewPercentagesCrossToTheWindowsThread() {
  QFETCH(int, reports);
  TBackgroundAction action;
  QSignalSpy spy(&action, &TBackgroundAction::Progress);
  bool done = false;
  action.Start(
      [reports](const ProgressSink& progress) {
        for (int i = 0; i <= reports; ++i) progress(static_cast<int>(int64_t{i} * 100 / reports));
      },
      [&done](std::exception_ptr failure) { done = failure == nullptr; });
  QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
  QList<int> values;
  for (const QList<QVariant>& signal : spy) values << signal.at(0).toInt();
  QList<int> expected;
  for (int i = 0; i <= reports; ++i) {
    const int percent = static_cast<int>(int64_t{i} * 100 / reports);
    if (expected.isEmpty() || expected.back() != percent) expected << percent;
  }
  QCOMPARE(values, expected);
  QVERIFY(values.size() <= 101);
}

void TBackgroundActionTest::destroyingARunningActionCancelsItAtItsNextReport() {
  // A job that would report a hundred million times: the action destroyed
  // after its first report ends it at a later one, by ECancelled, long
  // before its last, and done is never called. How many reports it makes
  // before the cancel reaches it depends on how the threads are scheduled:
  // on a loaded machine over a million (a run of the tests beside others
  // took 1,485,189), so only its not finishing is checked.
  constexpr int64_t Reports = 100000000;
  QSemaphore reported;
  std::atomic<int64_t> made{0};
  std::atomic<bool> cancelled{false};
  bool done = false;
  {
    TBackgroundAction action;
    action.Start(
        [&](const ProgressSink& progress) {
          try {
            for (int64_t i = 0; i < Reports; ++i) {
              progress(static_cast<int>(i * 100 / Reports));
              if (++made == 1) reported.release();
            }
          } catch (const ECancelled&) {
            cancelled = true;
            throw;
          }
        },
        [&done](std::exception_ptr) { done = true; });
    reported.acquire();
  }
  QVERIFY(cancelled);
  QVERIFY2(made < Reports, qPrintable(QString::number(made.load())));
  QCoreApplication::processEvents();
  QVERIFY(!done);
}

PASTICHE_QTEST_MAIN(TBackgroundActionTest)
#include "background_action_test.moc"
