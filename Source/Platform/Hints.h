// The application's hint settings and the hint timer that applies them: whether hints show at
// all, the pause before a hint, how long it stays, the shorter pause when moving from one hint
// to the next, and whether hints carry keyboard shortcuts. Qt has its own fixed wake-up delay;
// the timer adds what the pause asks beyond it.
#pragma once
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

struct THintSettings {
    bool ShowHint = true;
    // Milliseconds.
    int HintPause = 500;
    int HintHidePause = 2500;
    int HintShortPause = 50;
    bool HintShortCuts = true;
};

// The process's settings (one per application).
THintSettings& HintSettings();

// Installs the hint timer on the application (once); RemoveHintTimer takes it off again.
void InstallHintTimer();
void RemoveHintTimer();

// The delay the timer waits before showing a hint, given whether one is showing now.
int HintDelay(const THintSettings& settings, bool hintShowing);
