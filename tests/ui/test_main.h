// The entry point of the window's tests: a QApplication set up as the
// program sets it up, independent of the desktop's settings.
#pragma once

#include <QApplication>
#include <QTest>

// The offscreen platform unless the caller chose one; no platform theme,
// which would bring the desktop's native dialogs (a GTK theme's cannot be
// answered from a test, and offscreen with it exits at start-up).
#define PASTICHE_QTEST_MAIN(TestClass)                                                           \
  int main(int argc, char** argv) {                                                              \
    qunsetenv("QT_QPA_PLATFORMTHEME");                                                           \
    qunsetenv("XDG_CURRENT_DESKTOP");                                                            \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);                                     \
    QApplication app(argc, argv);                                                                \
    QApplication::setApplicationName(QStringLiteral("Pastiche"));                                \
    TestClass test;                                                                              \
    return QTest::qExec(&test, argc, argv);                                                      \
  }
