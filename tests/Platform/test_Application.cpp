// The exception boundary (error boxes, the silent abort, notify) and the ordered unit steps.
#include "Application.h"
#include "Classes.h"
#include "Dialogs.h"
#include "Registry.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Turns whatever the lambda throws into the exception_ptr that HandleException takes. The
// catch-all is what lets the table hold types outside the Exception family, down to a plain int. A
// lambda that returns normally gives nullptr.
std::exception_ptr Raised(const std::function<void()>& raise)
{
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// An object whose event handler raises.
class TThrowingObject : public QObject {
public:
    // Raises from inside event delivery, so the exception has to be stopped by the application
    // object's notify on its way back to the sender. User raises an error that must be reported
    // and User + 1 the silent abort; other events get the normal QObject handling.
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw ERegistryException(QStringLiteral("Неверный тип данных для 'ProjectName_0'"));
        if (e->type() == QEvent::User + 1)
            Abort();
        return QObject::event(e);
    }
};

} // namespace

// Each case pairs a raised value with the box text it must give. A full stop is added only where
// the message does not already end in punctuation: "disk full" becomes "disk full.", while texts
// ending in "!", "'" or "." stay as they are, so "Ошибка преобразования." does not get a second
// one.
TEST(ExceptionBoundary, ShowsMessagesInAnErrorBoxAndSwallowsAbort)
{
    struct Case {
        std::function<void()> raise;
        // Empty means that no box may appear at all, which is a different expectation from a box
        // with an empty text.
        std::optional<QString> shown;
    };
    const Case cases[] = {
        {[] { Abort(); }, std::nullopt},
        {[] { throw EAbort(QStringLiteral("Отменено пользователем")); }, std::nullopt},
        {[] { throw Exception(QStringLiteral("Не удалось получить доступ к реестру!")); },
         QStringLiteral("Не удалось получить доступ к реестру!")},
        {[] { throw ERegistryException(QStringLiteral("Неверный тип данных для 'Count'")); },
         QStringLiteral("Неверный тип данных для 'Count'")},
        {[] { throw EWriteError(QStringLiteral("Ошибка записи в поток")); }, QStringLiteral("Ошибка записи в поток.")},
        {[] { throw EConvertError(QStringLiteral("Ошибка преобразования.")); },
         QStringLiteral("Ошибка преобразования.")},
        {[] { throw std::runtime_error("disk full"); }, QStringLiteral("disk full.")},
        {[] { throw 42; }, ApplicationTexts::SUnknownException + QLatin1Char('.')},
    };
    for (const Case& c : cases) {
        // Made anew for every case, so the number of recorded calls belongs to this case alone.
        TMessageBoxScript script;
        Application::HandleException(Raised(c.raise));
        if (!c.shown) {
            EXPECT_TRUE(script.Calls().empty());
            continue;
        }
        // An ASSERT, because the lines below index the first call and must not run on an empty
        // list.
        ASSERT_EQ(script.Calls().size(), 1u) << c.shown->toStdString();
        EXPECT_EQ(script.Calls()[0].Text, *c.shown);
        EXPECT_EQ(script.Calls()[0].Type, mtError);
        EXPECT_EQ(script.Calls()[0].Buttons, TMsgDlgButtons{mbOK});
    }
}

TEST(ExceptionBoundary, GuardedCallAndNotifyLetNothingEscape)
{
    TMessageBoxScript script;
    Application::GuardedCall([] { throw EListError(QStringLiteral("Индекс списка вне границ (5)")); });
    Application::GuardedCall([] { Abort(); });
    bool ran = false;
    Application::GuardedCall([&] { ran = true; });
    EXPECT_TRUE(ran);
    // Of the three guarded calls only the list error leaves a text: the abort is silent and the
    // last lambda raises nothing. The message ends in ")" and therefore gains no full stop.
    EXPECT_EQ(script.Texts(), QStringList{QStringLiteral("Индекс списка вне границ (5)")});

    // A box that itself fails is dropped, not thrown out of the boundary.
    {
        // The handler in force is kept and put back by hand, since the script above has to receive
        // the boxes again for the event checks below. While it is replaced, reporting "x" itself
        // raises, so two failures meet in one guarded call.
        const auto previous = SetMessageBoxHandler(
            [](const TMessageBoxRequest&) -> TModalResult { throw std::runtime_error("no display"); });
        EXPECT_NO_THROW(Application::GuardedCall([] { throw Exception(QStringLiteral("x")); }));
        SetMessageBoxHandler(previous);
    }

    // sendEvent passes through the application object's notify. With a plain QCoreApplication the
    // exceptions would leave sendEvent, so the rest only makes sense on TApplication.
    if (!qobject_cast<TApplication*>(QCoreApplication::instance()))
        GTEST_SKIP() << "the test program does not run on TApplication";
    // Drops the list error's text recorded above, so that the final comparison sees only what the
    // two events produced.
    script.Clear();
    TThrowingObject object;
    QEvent failing(QEvent::User);
    QEvent aborting(static_cast<QEvent::Type>(QEvent::User + 1));
    // An event whose handler raised counts as not handled, whether the exception was shown or was
    // a silent abort.
    EXPECT_FALSE(QCoreApplication::sendEvent(&object, &failing));
    EXPECT_FALSE(QCoreApplication::sendEvent(&object, &aborting));
    EXPECT_EQ(script.Texts(), QStringList{QStringLiteral("Неверный тип данных для 'ProjectName_0'")});
}

namespace {

// Counts its updates; one may raise, and one destroys another while the updates run.
class TCountingClient : public TActionClient {
public:
    // The count goes up before anything is raised, so a failing update is still seen as having
    // run. Destroying the other client happens here, in the middle of the walk over the clients,
    // which is the case the walk has to survive.
    void UpdateAction() override
    {
        ++Updates;
        if (Raise)
            throw Exception(QStringLiteral("Действие недоступно"));
        if (Doomed)
            Doomed->reset();
    }
    bool WantsActionUpdate() const override { return Wanted; }
    int Updates = 0;
    bool Raise = false;
    bool Wanted = true;
    // Points at the owner's unique_ptr and not at the client, so the reset both destroys the
    // client and leaves a null pointer for the test to check. It is not owned here, and a second
    // update resets an already empty pointer, which does nothing.
    std::unique_ptr<TCountingClient>* Doomed = nullptr;
};

} // namespace

// The clients follow their state when the application goes idle: an event loop waiting for work
// runs every wanted client's update; a failing one is reported and the others still run.
TEST(ActionUpdates, IdleRunsEveryLiveClient)
{
    if (!qobject_cast<TApplication*>(QCoreApplication::instance()))
        GTEST_SKIP() << "the test program does not run on TApplication";
    TMessageBoxScript script;
    TCountingClient failing, skipped, killer;
    failing.Raise = true;
    skipped.Wanted = false;
    // Made after killer, so the victim is still waiting for its own update when killer destroys
    // it, if clients are visited in the order they were made.
    auto victim = std::make_unique<TCountingClient>();
    killer.Doomed = &victim;
    {
        // Destroyed before the loop starts. A client that stayed on the list after its destructor
        // would be called through a dangling pointer at the first idle.
        TCountingClient gone;
    }
    QEventLoop loop;
    // The loop has nothing to do until the timer fires, so it goes idle and runs the updates, and
    // 20 ms later the timer ends it. Idle may come more than once in that time, hence the "at
    // least one" checks below.
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_GE(failing.Updates, 1);
    EXPECT_GE(killer.Updates, 1);
    EXPECT_EQ(skipped.Updates, 0);
    EXPECT_EQ(victim, nullptr) << "a client destroyed by another's update is not called";
    // The failing client may report once per idle round, so only the first text is compared, after
    // making sure there is one. Its message had no full stop and gets one in the box.
    ASSERT_FALSE(script.Texts().isEmpty());
    EXPECT_EQ(script.Texts()[0], QStringLiteral("Действие недоступно."));
}

TEST(UnitSteps, InitializeInOrderFinalizeInReverse)
{
    QStringList log;
    // The returned closure runs long after this call, so it copies the text, whose parameter is
    // gone by then, and refers only to the log, which must outlive the steps.
    auto step = [&log](QString text) { return [&log, text] { log.append(text); }; };
    TUnitSteps steps;
    steps.RegisterUnit(QStringLiteral("SysUtils"), step("+SysUtils"), step("-SysUtils"));
    steps.RegisterUnit(QStringLiteral("PrpStrms"), step("+PrpStrms"));
    steps.RegisterUnit(QStringLiteral("Projctns"), step("+Projctns"), step("-Projctns"));
    // Names are compared without regard to case, so this is a second PrpStrms and is refused, even
    // though it brings no steps of its own.
    EXPECT_THROW(steps.RegisterUnit(QStringLiteral("prpstrms"), {}), EInvalidOperation);
    steps.InitializeUnits();
    steps.RegisterUnit(QStringLiteral("MainForm"), step("+MainForm"), step("-MainForm"));
    steps.InitializeUnits(); // only the unit added since
    EXPECT_TRUE(steps.IsInitialized(QStringLiteral("projctns")));
    steps.FinalizeUnits();
    steps.FinalizeUnits(); // nothing left to finalize
    // PrpStrms was registered without a finalizer, so the way back has three entries for four
    // units. MainForm, added after the first initialization, is still finalized first because it
    // was initialized last.
    EXPECT_EQ(log,
              QStringList({"+SysUtils", "+PrpStrms", "+Projctns", "+MainForm", "-MainForm", "-Projctns", "-SysUtils"}));
    EXPECT_FALSE(steps.IsInitialized(QStringLiteral("SysUtils")));
}

// C raises while starting, so D is never reached and only A and B count as initialized. On the way
// back B logs "-B" and raises, A is finalized all the same, and B's exception leaves FinalizeUnits
// afterwards. C's finalizer never runs, because C did not finish starting.
TEST(UnitSteps, FailuresKeepTheOrderAndFinalizeWhatStarted)
{
    QStringList log;
    {
        TUnitSteps steps;
        steps.RegisterUnit(
            QStringLiteral("A"), [&] { log.append("+A"); }, [&] { log.append("-A"); });
        steps.RegisterUnit(
            QStringLiteral("B"), [&] { log.append("+B"); },
            [&] {
                log.append("-B");
                throw Exception(QStringLiteral("B"));
            });
        steps.RegisterUnit(
            QStringLiteral("C"), [&] { throw Exception(QStringLiteral("C")); }, [&] { log.append("-C"); });
        steps.RegisterUnit(
            QStringLiteral("D"), [&] { log.append("+D"); }, [&] { log.append("-D"); });
        EXPECT_THROW(steps.InitializeUnits(), Exception);
        EXPECT_TRUE(steps.IsInitialized(QStringLiteral("B")));
        EXPECT_FALSE(steps.IsInitialized(QStringLiteral("C")));
        EXPECT_THROW(steps.FinalizeUnits(), Exception); // B's failure, after A was finalized too
        EXPECT_EQ(log, QStringList({"+A", "+B", "-B", "-A"}));
        log.clear();
        // Registered but never initialized, so the destructor at the end of the block must not run
        // its finalizer. The log was cleared above to make a stray entry visible.
        steps.RegisterUnit(
            QStringLiteral("E"), [&] { log.append("+E"); }, [&] { log.append("-E"); });
    } // the destructor finalizes what is initialized: nothing here
    EXPECT_TRUE(log.isEmpty());

    log.clear();
    {
        TUnitSteps steps;
        steps.RegisterUnit(
            QStringLiteral("A"), [&] { log.append("+A"); }, [&] { log.append("-A"); });
        steps.InitializeUnits();
    }
    EXPECT_EQ(log, QStringList({"+A", "-A"}));
}

// RegisterLibrary answers true for the first caller and false for a repeat in any case of letters,
// so that a library reached by two routes adds its units once.
TEST(UnitSteps, ALibraryReachedTwiceRegistersOnce)
{
    TUnitSteps steps;
    EXPECT_TRUE(steps.RegisterLibrary(QStringLiteral("TqCore")));
    EXPECT_FALSE(steps.RegisterLibrary(QStringLiteral("tqcore")));
    EXPECT_TRUE(steps.RegisterLibrary(QStringLiteral("TqGeometry")));
    EXPECT_TRUE(steps.Names().isEmpty()); // a library mark is not a unit
}

TEST(UnitSteps, AUnitPlacedBeforeAnotherRunsInThatPlace)
{
    QStringList log;
    auto step = [&log](QString text) { return [&log, text] { log.append(text); }; };
    TUnitSteps steps;
    steps.RegisterUnit(QStringLiteral("A"), step("+A"), step("-A"));
    steps.RegisterUnit(QStringLiteral("B"), step("+B"), step("-B"));
    steps.RegisterUnit(QStringLiteral("C"), step("+C"), step("-C"));
    // The anchor is found without regard to case: "c" places X directly before C, giving A, B, X,
    // C.
    steps.RegisterUnitBefore(QStringLiteral("c"), QStringLiteral("X"), step("+X"), step("-X"));
    EXPECT_EQ(steps.Names(), QStringList({"A", "B", "X", "C"}));
    // Unknown anchors and names taken are refused.
    EXPECT_THROW(steps.RegisterUnitBefore(QStringLiteral("Z"), QStringLiteral("Y"), {}), EInvalidOperation);
    // The anchor A exists here, so the refusal can only come from the name: "x" is taken by X.
    EXPECT_THROW(steps.RegisterUnitBefore(QStringLiteral("A"), QStringLiteral("x"), {}), EInvalidOperation);

    // A step may place a unit before a later one, never before itself or one that ran.
    steps.RegisterUnit(QStringLiteral("D"), [&] {
        log.append("+D");
        EXPECT_THROW(steps.RegisterUnitBefore(QStringLiteral("D"), QStringLiteral("Y"), {}), EInvalidOperation);
        EXPECT_THROW(steps.RegisterUnitBefore(QStringLiteral("A"), QStringLiteral("Y"), {}), EInvalidOperation);
        steps.RegisterUnitBefore(
            QStringLiteral("E"), QStringLiteral("Y"), [&] { log.append("+Y"); }, [&] { log.append("-Y"); });
    });
    steps.RegisterUnit(QStringLiteral("E"), step("+E"), step("-E"));
    steps.InitializeUnits();
    EXPECT_THROW(steps.RegisterUnitBefore(QStringLiteral("B"), QStringLiteral("W"), {}), EInvalidOperation);
    steps.FinalizeUnits();
    // Finalizing mirrors the order in which the units really ran, Y included. D has no finalizer
    // and so leaves no "-D".
    EXPECT_EQ(log, QStringList({"+A", "+B", "+X", "+C", "+D", "+Y", "+E", "-E", "-Y", "-C", "-X", "-B", "-A"}));
}

TEST(QtTranslations, QtsOwnDialogsSpeakRussian)
{
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ru.qm")))
        GTEST_SKIP() << "Qt's translations (qt6-translations-l10n) are not installed";
    // The test program runs on TApplication and the platform's start-up step: installed once.
    EXPECT_TRUE(Application::InstallQtTranslations());
    // A further call answers true without adding a translator: the application still has exactly
    // one as a direct child.
    EXPECT_EQ(qApp->findChildren<QTranslator*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);

    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
    // The button text may carry a mnemonic mark, which is removed before comparing.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove(u'&'), QStringLiteral("Да"));

    QFileDialog dialog;
    // A native dialog would keep its labels outside Qt, and findChildren would have nothing to
    // read.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QStringList labels;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("&Имя файла:"))) << labels.join(u'|').toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("Типы файлов:"))) << labels.join(u'|').toStdString();
    const auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
}
