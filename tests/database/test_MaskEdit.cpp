// The input-mask editor: rebuilding a mask from the blank character and the save switch, the
// sample lines and sample files (every line checked), and the modal run.
#include "Dialogs.h"
#include "DialogTesting.h"
#include "MaskEdit.h"
#include "MaskEngine.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

using dialogtesting::WhenShown;

namespace {

// The name is kept up to the first bar with its trailing blank, while the example loses the blanks
// around it. Missing parts come back as empty strings.
TEST(MaskEdit, SampleLinesSplitIntoNameExampleAndMask)
{
    struct Case {
        QString line, name, example, mask;
    };
    const Case cases[] = {
        {QStringLiteral("Дата | 311299 | !99/99/00;1;_"), QStringLiteral("Дата "), QStringLiteral("311299"),
         QStringLiteral("!99/99/00;1;_")},
        // One blank after the second bar is dropped, a second one is part of the mask.
        {QStringLiteral("a|1|  x"), QStringLiteral("a"), QStringLiteral("1"), QStringLiteral(" x")},
        {QStringLiteral("a | 1"), QStringLiteral("a "), QStringLiteral("1"), QString()},
        {QStringLiteral("plain"), QStringLiteral("plain"), QString(), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SampleName(c.line), c.name) << c.line.toStdString();
        EXPECT_EQ(SampleExample(c.line), c.example) << c.line.toStdString();
        EXPECT_EQ(SampleMask(c.line), c.mask) << c.line.toStdString();
    }
}

TEST(MaskEdit, BuiltInExamplesFillTheirMasks)
{
    TMaskEditForm form;
    const QStringList samples = form.Samples();
    ASSERT_EQ(samples.size(), 13);
    for (const QString& line : samples) {
        QString mask = SampleMask(line);
        // Makes sure the mask has its fields before the line below counts back from its end.
        ASSERT_GE(MaskFieldSeparator(mask), 0) << line.toStdString();
        // In a mask ending in ";1;_" the third character from the end is the save digit. With 0
        // the literals are not part of the value, which suits examples written without them, such
        // as 311299.
        mask[mask.size() - 3] = u'0';
        const TEditMask parsed(mask);
        EXPECT_TRUE(parsed.Validate(parsed.FormatText(SampleExample(line)))) << line.toStdString();
    }
}

TEST(MaskEdit, BlankCharacterAndSaveSwitchRebuildTheMask)
{
    TMaskEditForm form;
    form.show();
    // Typing a mask fills the other controls from its fields: 1 ticks the save switch and the last
    // character becomes the blank.
    form.InputMask->setText(QStringLiteral("!000-00-00;1;_"));
    EXPECT_TRUE(form.SaveMaskCheck->isChecked());
    EXPECT_EQ(form.Blanks->text(), u"_");
    EXPECT_EQ(form.TestEdit->EditMask(), u"!000-00-00;1;_");
    // The other direction: a change of the blank or of the switch rewrites its own field in the
    // mask text and leaves the rest as it was.
    form.Blanks->setText(QStringLiteral("#"));
    EXPECT_EQ(form.InputMask->text(), u"!000-00-00;1;#");
    form.SaveMaskCheck->click();
    EXPECT_EQ(form.InputMask->text(), u"!000-00-00;0;#");
    EXPECT_FALSE(form.SaveMaskCheck->isChecked());
    // A mask without fields gets them.
    EXPECT_EQ(RebuildMask(QStringLiteral("000"), u'*', true), u"000;1;*");
}

TEST(MaskEdit, ChoosingASampleSetsTheMaskAndAnotherMaskDropsTheChoice)
{
    TMaskEditForm form;
    form.show();
    form.ListBox->setCurrentRow(4);
    EXPECT_EQ(form.InputMask->text(), u"!000000;1;_");
    // The text no longer matches the chosen sample, so the selection must go.
    form.InputMask->setText(QStringLiteral("!0000;1;_"));
    EXPECT_TRUE(form.ListBox->selectedItems().isEmpty());
}

TEST(MaskEdit, SampleFilesAreCheckedLineByLine)
{
    testsupport::TempDir dir;
    // The file is closed when f goes out of scope at the return, so its bytes are on disk before
    // the caller reads it.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    struct Case {
        QByteArray bytes;
        bool ok;
        int count;
    };
    // Empty lines are skipped and both kinds of line ends are accepted, but one line without a
    // mask refuses the whole file. The count is used only for accepted files.
    const Case cases[] = {
        {"A | 12 | 00;1;_\r\n\r\nB | 3 | 0;1;_\r\n", true, 2},
        {"A | 12 | 00;1;_\nB | 3\nC | 1 | 0;1;_\n", false, 0},
        // The last line is checked too.
        {"A | 12 | 00;1;_\nB without mask", false, 0},
        {"\xd0\x9c | 1 | 0;1;_", true, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString file = write(QStringLiteral("m%1.dem").arg(n++), c.bytes);
        // A new form per case, so the samples of one file cannot affect the next.
        TMaskEditForm form;
        const QStringList before = form.Samples();
        if (c.ok) {
            form.LoadSamples(file);
            EXPECT_EQ(form.Samples().size(), c.count) << c.bytes.toStdString();
        } else {
            try {
                form.LoadSamples(file);
                ADD_FAILURE() << "accepted " << c.bytes.toStdString();
            } catch (const EInvalidOperation& e) {
                EXPECT_EQ(e.Message(), SInvalidMask);
            }
            // A refused file changes nothing: the good lines before the bad one are not taken over
            // either.
            EXPECT_EQ(form.Samples(), before);
        }
    }
    // The two bytes are one letter in UTF-8; reading them as single-byte text would give two
    // characters.
    EXPECT_EQ(ReadMaskSamples(write(QStringLiteral("u.dem"), "\xd0\x9c | 1 | 0;1;_")).value(0).left(1), u"М");
    EXPECT_THROW(ReadMaskSamples(dir.file(QStringLiteral("missing.dem"))), EInvalidOperation);
}

TEST(MaskEdit, LoadButtonShowsTheErrorAndKeepsTheSamples)
{
    testsupport::TempDir dir;
    QFile f(dir.file(QStringLiteral("bad.dem")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The good second line does not save the file, because the first has no mask.
    f.write("only a name\nB | 1 | 0;1;_\n");
    f.close();
    TOpenDialogOptions seen;
    const TFileDialogHandler previous =
        SetOpenDialogHandler([&](const TOpenDialogOptions& o) -> std::optional<QString> {
            seen = o;
            return f.fileName();
        });
    TMessageBoxScript boxes;
    TMaskEditForm form;
    // The button catches the exception that LoadSamples raises and shows its message, so the click
    // returns normally and the 13 built-in samples stay.
    form.Masks->click();
    SetOpenDialogHandler(previous);
    EXPECT_EQ(seen.Title, u"Загрузка образцов масок");
    EXPECT_EQ(seen.DefaultExt, u"dem");
    EXPECT_EQ(boxes.Texts(), QStringList{SInvalidMask});
    EXPECT_EQ(form.Samples().size(), 13);
}

TEST(MaskEdit, OkAnswersTheMaskAndCancelAborts)
{
    // Set up before the call, because EditInputMask runs the form modally and returns only once
    // the form is closed.
    WhenShown<TMaskEditForm>([](TMaskEditForm& f) {
        EXPECT_EQ(f.InputMask->text(), u"00;1;_");
        f.InputMask->setText(QStringLiteral("000;0;*"));
        f.OKBtn->click();
    });
    EXPECT_EQ(EditInputMask(QStringLiteral("00;1;_")), u"000;0;*");
    WhenShown<TMaskEditForm>([](TMaskEditForm& f) { f.CancelBtn->click(); });
    // Cancelling raises EAbort instead of returning the old mask, so a caller cannot mistake it
    // for an answer.
    EXPECT_THROW(EditInputMask(QStringLiteral("00;1;_")), EAbort);
}

} // namespace
