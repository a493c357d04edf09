// The abort dialog and the Qt side of the progress service.
#include "PrgrAbrt.h"

#include "FrmtText.h"

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

namespace {

const QString SCaption = QStringLiteral("Прерывание операции");
const QString SOperation = QStringLiteral("Операция:");
const QString SComplete = QStringLiteral("Выполнено:");
const QString STime = QStringLiteral("Время выполнения:");
const QString STimeRest = QStringLiteral("Времени осталось:");
const QString SQuestion = QStringLiteral("Прервать выполнение операции?");
const QString SButtonYes = QStringLiteral("&Прервать");
const QString SButtonAll = QStringLiteral("&Прервать все");
const QString SButtonNo = QStringLiteral("&Нет");

// The static is built on the first call, so the start-up and shutdown functions share one owner
// without depending on the order of static initialisation.
std::unique_ptr<TProgressUserInterface>& instance()
{
    static std::unique_ptr<TProgressUserInterface> ui;
    return ui;
}

double nowDays()
{
    // Day zero of the count; the time of day is the fraction, so six hours add 0.25. A start time
    // handed to the dialog must be counted the same way, because SetProgress subtracts the two.
    static const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime);
    return static_cast<double>(epoch.msecsTo(QDateTime::currentDateTime())) / 86400000.0;
}

// Releases and shortcut events are listed along with presses, so that a swallowed press does not
// leave its other half to be delivered.
bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu: return true;
    default: return false;
    }
}

} // namespace

TProgressAbortForm::TProgressAbortForm(QWidget* owner) : TModalForm(owner)
{
    setObjectName(QStringLiteral("ProgressAbortForm"));
    setWindowTitle(SCaption);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    // Made without a parent; adding it to the form's main layout below hands over the ownership.
    auto* grid = new QGridLayout;
    const auto caption = [&](const QString& text, int row) {
        auto* label = new QLabel(text, this);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
    };
    caption(SOperation, 0);
    caption(SComplete, 1);
    caption(STime, 2);
    caption(STimeRest, 3);

    LabelProgressText = new TTextLabel(this);
    LabelProgressText->setObjectName(QStringLiteral("LabelProgressText"));
    LabelProgressText->SetStyle(tlsFormattedEndEllipsis);
    LabelProgressText->setMinimumWidth(220);
    const auto value = [&](const char* name, int row) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(name));
        grid->addWidget(label, row, 1);
        return label;
    };
    grid->addWidget(LabelProgressText, 0, 1);
    LabelCompleteValue = value("LabelCompleteValue", 1);
    LabelTimeValue = value("LabelTimeValue", 2);
    LabelTimeRestValue = value("LabelTimeRestValue", 3);

    auto* question = new QLabel(SQuestion, this);
    question->setObjectName(QStringLiteral("LabelQuestion"));

    ButtonYes = new QPushButton(SButtonYes, this);
    ButtonYes->setObjectName(QStringLiteral("ButtonYes"));
    ButtonAll = new QPushButton(SButtonAll, this);
    ButtonAll->setObjectName(QStringLiteral("ButtonAll"));
    ButtonNo = new QPushButton(SButtonNo, this);
    ButtonNo->setObjectName(QStringLiteral("ButtonNo"));
    // Enter therefore answers No and lets the operation go on.
    ButtonNo->setDefault(true);
    // ShowAbortDialog returns the modal result untranslated, so the two sets of codes have to be
    // equal.
    static_assert(ProgressAbortYes == mrYes && ProgressAbortAll == mrAll && ProgressAbortNo == mrNo);
    connect(ButtonYes, &QPushButton::clicked, this, [this] { SetModalResult(mrYes); });
    connect(ButtonAll, &QPushButton::clicked, this, [this] { SetModalResult(mrAll); });
    connect(ButtonNo, &QPushButton::clicked, this, [this] { SetModalResult(mrNo); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonYes);
    buttons->addWidget(ButtonAll);
    buttons->addWidget(ButtonNo);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(question);
    layout->addLayout(buttons);
    // The form follows its layout's size hint, so it shrinks when SetProgress hides ButtonAll.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TProgressAbortForm::SetProgress(const QString& text, bool allowAll, double startTime, double percent, double now)
{
    ButtonAll->setVisible(allowAll);
    LabelProgressText->SetCaption(text);
    LabelCompleteValue->setText(FormatProgressPercent(percent));
    const double elapsed = now - startTime;
    LabelTimeValue->setText(FormatProgressTime(elapsed));
    QString rest;
    // Nothing can be projected from zero or a non-finite percentage, so the remaining time stays
    // blank.
    if (percent != 0 && std::isfinite(percent)) {
        // Assumes a steady pace: 25 percent done after half an hour gives (100 / 25 - 1) * 0.5, or
        // one and a half hours left. A tiny percentage can overflow to infinity, hence the second
        // test.
        const double remaining = (100.0 / percent - 1.0) * elapsed;
        if (std::isfinite(remaining))
            rest = FormatProgressTime(remaining);
    }
    LabelTimeRestValue->setText(rest);
}

// ---------------------------------------------------------------------------------------------

void TProgressUserInterface::RepaintForms()
{
    // repaint draws at once, so the windows refresh even while a long operation keeps the event
    // loop from running.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            widget->repaint();
    }
}

bool TProgressUserInterface::EscapePressed()
{
    if (!qApp)
        return false;
    // Let queued events through once, keeping only Esc of the user's input.
    filtering_ = true;
    // The filter is installed for this single pass only. Timers and paint events get through, but
    // clicks and keys are dropped, so the user cannot start another command in the middle of the
    // operation.
    qApp->installEventFilter(this);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(this);
    filtering_ = false;
    // Reading clears the flag, so one press of Esc is reported once.
    return std::exchange(escape_, false);
}

bool TProgressUserInterface::eventFilter(QObject* watched, QEvent* event)
{
    if (!filtering_ || !isUserInput(event->type()))
        return QObject::eventFilter(watched, event);
    // Only the press is noted; counting the release too could report the same keystroke in a later
    // call.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        escape_ = true;
    // Returning true discards the event, Esc included, before its target sees it.
    return true;
}

int TProgressUserInterface::ShowAbortDialog(const QString& text, bool allowAll, double startTime, double percent)
{
    TProgressAbortForm form(QApplication::activeWindow());
    // The figures are worked out once before the dialog opens and stand still while it waits for
    // an answer.
    form.SetProgress(text, allowAll, startTime, percent, nowDays());
    return form.ShowModal();
}

void TProgressUserInterface::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

// Override cursors form a stack: Begin pushes and End pops, so the two must pair up, while this
// replaces the top entry and leaves the depth alone. With an empty stack it does nothing.
void TProgressUserInterface::RestoreWaitCursor() { QApplication::changeOverrideCursor(Qt::WaitCursor); }

void TProgressUserInterface::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

void InitializePrgrAbrt()
{
    // A repeated call keeps the existing object and just registers it again.
    auto& ui = instance();
    if (!ui)
        ui = std::make_unique<TProgressUserInterface>();
    SetProgressUserInterface(ui.get());
}

void FinalizePrgrAbrt()
{
    // The service holds a plain pointer, so it has to be withdrawn before the object is destroyed.
    SetProgressUserInterface(nullptr);
    instance().reset();
}
