// Message boxes (scripted and real), file-dialog seams and filters, modal forms and their
// placement over the window that was active before them.
#include "Dialogs.h"
#include "Forms.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

// Each case asks the same question. Where nothing is scripted, the answer is the default button's
// result, so plain mbYesNoCancel gives mrYes and mbAbortRetryIgnore gives mrAbort.
TEST(MessageDlg, ScriptedAnswerSeesTheBoxAndAnswers)
{
    struct Case {
        TMsgDlgType type;
        TMsgDlgButtons buttons;
        std::optional<TModalResult> scripted;
        TModalResult expected;
        QString caption;
        TMsgDlgBtn defaultButton, cancelButton;
    };
    const Case cases[] = {
        {mtConfirmation, mbYesNoCancel, mrNo, mrNo, QStringLiteral("Подтверждение"), mbYes, mbCancel},
        {mtConfirmation, mbYesNoCancel, std::nullopt, mrYes, QStringLiteral("Подтверждение"), mbYes, mbCancel},
        {mtError, {mbOK}, std::nullopt, mrOk, QStringLiteral("Ошибка"), mbOK, mbOK},
        {mtInformation, {}, std::nullopt, mrOk, QStringLiteral("Информация"), mbOK, mbOK},
        {mtWarning, {mbYes, mbNo}, mrNo, mrNo, QStringLiteral("Предупреждение"), mbYes, mbNo},
        {mtWarning, mbAbortRetryIgnore, std::nullopt, mrAbort, QStringLiteral("Предупреждение"), mbAbort, mbIgnore},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so that Calls() holds just this case's request and the count of
        // one below stays true.
        TMessageBoxScript script;
        if (c.scripted)
            script.Answer(*c.scripted);
        EXPECT_EQ(MessageDlg(QStringLiteral("Сохранить изменения в реестре?"), c.type, c.buttons), c.expected);
        // Must stop the test when it fails, because front() on an empty list is undefined.
        ASSERT_EQ(script.Calls().size(), 1u);
        const TMessageBoxRequest& call = script.Calls().front();
        EXPECT_EQ(call.Type, c.type);
        EXPECT_EQ(call.Caption, c.caption);
        EXPECT_EQ(call.Text, QStringLiteral("Сохранить изменения в реестре?"));
        // An empty button set reaches the handler as a lone mbOK, which is why the mtInformation
        // case expects mrOk and has mbOK as both default and cancel button.
        EXPECT_EQ(call.Buttons, c.buttons.Empty() ? TMsgDlgButtons{mbOK} : c.buttons);
        EXPECT_EQ(call.DefaultButton, c.defaultButton);
        EXPECT_EQ(call.CancelButton, c.cancelButton);
    }
}

TEST(MessageDlg, ScriptsNestAndRestoreThePreviousHandler)
{
    // Stays installed for the whole test, but while the inner script lives it records nothing: "a"
    // and "b" must not turn up in its texts at the end.
    TMessageBoxScript outer{mrYes};
    {
        // The braces bound this script's life. Its destruction brings the outer handler back,
        // which the question "c" after the block depends on.
        TMessageBoxScript inner{mrCancel};
        EXPECT_EQ(MessageDlg(QStringLiteral("a"), mtConfirmation, mbYesNoCancel), mrCancel);
        ShowMessage(QStringLiteral("b"));
        EXPECT_EQ(inner.Texts(), QStringList({"a", "b"}));
        // ShowMessage passes through the same handler as MessageDlg and is told apart by its type,
        // mtCustom.
        EXPECT_EQ(inner.Calls().back().Type, mtCustom);
    }
    EXPECT_EQ(MessageDlg(QStringLiteral("c"), mtConfirmation, mbYesNo), mrYes);
    EXPECT_EQ(outer.Texts(), QStringList({"c"}));
}

// The real box, answered by pressing its Russian button from a timer.
TEST(MessageDlg, RealBoxShowsRussianButtonsAndMapsTheAnswer)
{
    struct Case {
        TMsgDlgButtons buttons;
        QString press;
        TModalResult expected;
    };
    const Case cases[] = {
        {mbYesNoCancel, QStringLiteral("Нет"), mrNo},
        {mbYesNoCancel, QStringLiteral("Отмена"), mrCancel},
        {mbOKCancel, QStringLiteral("OK"), mrOk},
        {{mbYes, mbNo, mbYesToAll}, QStringLiteral("Да для всех"), mrYesToAll},
    };
    for (const Case& c : cases) {
        QStringList seen;
        // Queued before MessageDlg blocks, so it fires inside the box's own event loop, when the
        // box is the active modal widget. Queued after the call, it would come too late to press
        // anything.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // The labels are gathered in a pass of their own, since a click in the second loop
            // ends the box.
            for (QAbstractButton* b : box->buttons())
                seen.append(b->text());
            for (QAbstractButton* b : box->buttons())
                if (b->text() == c.press)
                    b->click();
        });
        EXPECT_EQ(MessageDlg(QStringLiteral("Текст"), mtConfirmation, c.buttons), c.expected) << c.press.toStdString();
        EXPECT_TRUE(seen.contains(c.press));
        // Equal counts show that the box adds no button of its own to those asked for.
        EXPECT_EQ(seen.size(), qsizetype(c.buttons.List().size()));
    }
}

TEST(DialogFilter, ParsesPairsAndMatchesMasksIgnoringCase)
{
    const std::vector<TDialogFilter> filters =
        ParseDialogFilter(QStringLiteral("Проект KelvoGIS|*.Upr|Рисунки|*.bmp; *.JPG|Все файлы|*.*|Хвост"));
    // The filter splits at "|" into seven parts, which make three pairs; the last part has no mask
    // to go with it and is dropped.
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].Description, QStringLiteral("Проект KelvoGIS"));
    // Masks split at ";" and lose the space after it, but keep their letter case, as the matching
    // ignores case anyway.
    EXPECT_EQ(filters[1].Masks, QStringList({"*.bmp", "*.JPG"}));
    EXPECT_EQ(filters[2].Masks, QStringList({"*.*"}));
    EXPECT_TRUE(ParseDialogFilter(QString()).empty());

    struct Case {
        const char* name;
        const char* mask;
        bool matches;
    };
    // A mask has to cover the whole name, so "*.Upr" refuses "roads.upr.bak". "*" also matches
    // nothing at all, "?" takes exactly one character, and "*.*" accepts even a name without a
    // dot. Case is ignored for Cyrillic letters too.
    const Case cases[] = {
        {"Roads.Upr", "*.Upr", true},
        {"roads.upr", "*.Upr", true},
        {"ROADS.UPR", "*.upr", true},
        {"roads.upr.bak", "*.Upr", false},
        {"README", "*.*", true},
        {"a.b", "?.?", true},
        {"ab.b", "?.?", false},
        {"map_01.shp", "map_*.SHP", true},
        {"Карта.Upr", "карта.*", true},
        {"x", "*x*", true},
        {"", "*", true},
        {"abc", "a*c*d", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchesFileMask(QString::fromUtf8(c.name), QString::fromUtf8(c.mask)), c.matches)
            << c.name << " ~ " << c.mask;
}

TEST(OpenDialog, HandlerAnswersAndDefaultExtensionIsAdded)
{
    std::vector<TOpenDialogOptions> seen;
    // The handler reads this by reference, so assigning it between calls sets what the next dialog
    // answers; nullopt stands for a cancelled dialog.
    std::optional<QString> answer;
    const auto previous = SetOpenDialogHandler([&](const TOpenDialogOptions& o) {
        seen.push_back(o);
        return answer;
    });
    TOpenDialogOptions options;
    options.Filter = QStringLiteral("Проект KelvoGIS|*.Upr");
    options.Title = QStringLiteral("Выбор проекта");
    EXPECT_EQ(ExecuteOpenDialog(options), std::nullopt);
    answer = QStringLiteral("/data/Roads.Upr");
    EXPECT_EQ(ExecuteOpenDialog(options), QStringLiteral("/data/Roads.Upr"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Filter, options.Filter);
    EXPECT_EQ(seen[1].Title, options.Title);

    // The answer has no extension here, so the default one is appended: "/data/Roads" with "Upr"
    // becomes "/data/Roads.Upr".
    answer = QStringLiteral("/data/Roads");
    QString fileName = QStringLiteral("/old/name.Upr");
    EXPECT_TRUE(PromptForFileName(fileName, options.Filter, QStringLiteral("Upr")));
    EXPECT_EQ(fileName, QStringLiteral("/data/Roads.Upr"));
    // The name passed in is offered to the dialog as its starting file name.
    EXPECT_EQ(seen.back().FileName, QStringLiteral("/old/name.Upr"));
    // A cancelled prompt returns false and must leave the caller's file name as it was.
    answer.reset();
    EXPECT_FALSE(PromptForFileName(fileName));
    EXPECT_EQ(fileName, QStringLiteral("/data/Roads.Upr"));
    // The test's handler holds references to seen and answer, so it has to be replaced before they
    // go out of scope.
    SetOpenDialogHandler(previous);
}

TEST(ModalForm, ShowModalAnswersTheResultThatClosedIt)
{
    struct Case {
        std::function<void(TModalForm&)> close;
        TModalResult expected;
    };
    const Case cases[] = {
        {[](TModalForm& f) { f.SetModalResult(mrYes); }, mrYes},
        {[](TModalForm& f) { f.accept(); }, mrOk},
        {[](TModalForm& f) { f.reject(); }, mrCancel},
        {[](TModalForm& f) { f.close(); }, mrCancel},
    };
    for (const Case& c : cases) {
        TModalForm form;
        form.resize(200, 100);
        // ShowModal blocks until the form closes, so the closing action is queued first and runs
        // inside its event loop.
        QTimer::singleShot(0, [&] { c.close(form); });
        EXPECT_EQ(form.ShowModal(), c.expected);
        // The result can still be read from the form after it has closed, and equals what
        // ShowModal returned.
        EXPECT_EQ(form.ModalResult(), c.expected);
        EXPECT_FALSE(form.isVisible());
    }
}

TEST(ModalForm, IsCentredOverTheWindowActiveBeforeIt)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget owner;
    owner.setGeometry(screen.left() + 100, screen.top() + 80, 400, 300);
    owner.show();
    QApplication::setActiveWindow(&owner);
    // The form is placed over the active window, so the distance check below would mean nothing if
    // the owner had not become active.
    ASSERT_EQ(QApplication::activeWindow(), &owner);

    TModalForm form;
    form.resize(100, 60);
    QPoint placed;
    QTimer::singleShot(0, [&] {
        // The position is read while the form is still shown, just before the result closes it.
        placed = form.frameGeometry().topLeft();
        form.SetModalResult(mrOk);
    });
    form.ShowModal();
    // Centres agree to the pixel or two that the frame, unknown before showing, adds.
    const QPoint ownerCentre = owner.frameGeometry().center();
    const QPoint formCentre = placed + QPoint(form.width() / 2, form.height() / 2);
    EXPECT_LE((ownerCentre - formCentre).manhattanLength(), 4) << placed.x() << "," << placed.y();
    EXPECT_EQ(OwnerWindow(), nullptr);
}

TEST(ModalForm, PlacementStaysOnTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget owner;
    owner.show();
    struct Case {
        QRect ownerRect;
        QSize size;
        QPoint expected;
    };
    // One past the last pixel column, which QRect::right() would not give; a form 100 wide that
    // touches the edge therefore starts at right - 100.
    const int right = screen.left() + screen.width();
    // The first owner gives 100 + (200 - 100) / 2 = 150 across and 100 + (100 - 50) / 2 = 125
    // down. The second would put the form at -80 + (40 - 100) / 2 = -110, so it is held at the
    // left edge. The third would run 50 pixels past the right edge and is pulled back. In the
    // fourth, half of 21 - 10 rounds down to 5.
    const Case cases[] = {
        {QRect(screen.left() + 100, screen.top() + 100, 200, 100), QSize(100, 50),
         QPoint(screen.left() + 150, screen.top() + 125)},
        {QRect(screen.left() - 80, screen.top() + 100, 40, 100), QSize(100, 50),
         QPoint(screen.left(), screen.top() + 125)},
        {QRect(right - 50, screen.top() + 100, 100, 100), QSize(100, 50), QPoint(right - 100, screen.top() + 125)},
        {QRect(screen.left() + 10, screen.top() + 10, 21, 21), QSize(10, 10),
         QPoint(screen.left() + 15, screen.top() + 15)},
    };
    // resize() sets the size without the frame, while the cases give the owner's outer rectangle,
    // so what the frame adds is taken off first.
    const QSize margins = owner.frameGeometry().size() - owner.size();
    for (const Case& c : cases) {
        owner.resize(c.ownerRect.size() - margins);
        owner.move(c.ownerRect.topLeft());
        // The window system may refuse a size or position; the expected points hold just for the
        // exact rectangle.
        ASSERT_EQ(owner.frameGeometry(), c.ownerRect);
        SetOwnerWindow(&owner);
        EXPECT_EQ(CenterOverOwner(c.size), c.expected) << c.ownerRect.x();
    }
    // Cleared while the owner still exists, so that no pointer to this local window is left for
    // later tests.
    SetOwnerWindow(nullptr);
}
