// Compositions: editing with undo, bookmarks, standard scales, the axis step, document files.
#include "CompositionTestSupport.h"
#include "Compositions.h"
#include "Depository.h"
#include "Depots.h"
#include "Progress.h"
#include "GeomDefsText.h"
#include "InjectedClock.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace comptest;
using testsupport::messageOf;
using testsupport::TempDir;

namespace {

// The composition owns the undo list, and undo merely points into it for the checks. It is valid
// as long as c lives and keeps that list.
struct CompositionWithUndo {
    TComposition c;
    TUndoList* undo;
    CompositionWithUndo()
    {
        c.SetUndoListOwned(std::make_unique<TUndoList>());
        undo = c.UndoListOwned();
    }
};

// A file that cannot be opened gives an empty array, just like an empty file. Two equal results
// therefore do not prove that either file exists.
QByteArray fileBytes(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(Compositions, EditsRecordNamedUndoStepsAndMarkModified)
{
    struct Case {
        const char* name;
        std::function<void(TComposition&)> edit;
        std::function<bool(const TComposition&)> isDefault;
        QString caption;
    };
    // Each edit must set something other than the default. With the default value the setter would
    // see no change, record no step and leave isDefault true. A row added here needs the same
    // care, for instance a square unit other than 0.
    const Case cases[] = {
        {"Caption", [](TComposition& c) { c.SetCaption("Карта"); },
         [](const TComposition& c) { return c.Caption().isEmpty(); }, CompositionsTexts::SCaptionUndo},
        {"Author", [](TComposition& c) { c.SetAuthor("Иванов"); },
         [](const TComposition& c) { return c.Author().isEmpty(); }, CompositionsTexts::SAuthorUndo},
        {"BackColor", [](TComposition& c) { c.SetBackColor(0x123456); },
         [](const TComposition& c) { return c.BackColor() == 0xFFFFFF; }, CompositionsTexts::SBackColorUndo},
        {"SquareUnit", [](TComposition& c) { c.SetSquareUnit(3); },
         [](const TComposition& c) { return c.SquareUnit() == 0; }, CompositionsTexts::SSquareUnitUndo},
        {"SystemAxes", [](TComposition& c) { c.SetSystemAxes(saXup_Yright); },
         [](const TComposition& c) { return c.SystemAxes() == saXright_Yup; }, CompositionsTexts::SSystemAxesUndo},
        {"Rotation", [](TComposition& c) { c.SetSystemAxesRotation(0.5); },
         [](const TComposition& c) { return c.SystemAxesRotation() == 0; }, CompositionsTexts::SAxesRotationUndo},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CompositionWithUndo w;
        int modifiedEvents = 0;
        // Counts the notifications, so that one edit is shown to raise exactly one event and not
        // one per internal step.
        w.c.OnModified = [&](TComposition*) { ++modifiedEvents; };
        k.edit(w.c);
        EXPECT_FALSE(k.isDefault(w.c));
        EXPECT_TRUE(w.c.Modified());
        EXPECT_EQ(modifiedEvents, 1);
        // This check stops the test when nothing was recorded, because back() on an empty list is
        // undefined.
        ASSERT_EQ(w.undo->Blocks().size(), 1u);
        EXPECT_EQ(w.undo->Blocks().back()->GetName(), k.caption);
        // The same value again is no edit.
        k.edit(w.c);
        EXPECT_EQ(w.undo->Blocks().size(), 1u);
        // Undo must restore the default and Redo must bring the edit back, so both directions of
        // the recorded step are run.
        TUndoList::Undo(w.undo);
        EXPECT_TRUE(k.isDefault(w.c));
        TUndoList::Redo(w.undo);
        EXPECT_FALSE(k.isDefault(w.c));
    }
}

TEST(Compositions, BackColorReachesAttachedViews)
{
    TComposition c;
    RecordingView v;
    c.AttachContainer(&v);
    c.SetBackColor(0x00FF00);
    EXPECT_EQ(v.Back, 0x00FF00u);
    // The view is declared after the composition and is destroyed before it. Detaching keeps the
    // composition from holding a pointer to a dead view.
    c.DetachContainer(&v);
    EXPECT_EQ(c.GetContainerCount(), 0);
}

TEST(Compositions, BookmarksTakeTheSmallestFreeNumberAndUndoKeepsTheObject)
{
    CompositionWithUndo w;
    RecordingView v;
    v.Center = {10, 20};
    v.Scale = 2.5;
    auto& b = w.c.Bookmarks();
    b.Add(&v);
    TContainerBookmark* second = b.Add(&v);
    b.Add(&v);
    // Index 1 holds bookmark number 2. Deleting it leaves 1 and 3, so the next Add fills the gap
    // with 2 instead of taking 4.
    b.Delete(1);
    TContainerBookmark* added = b.Add(&v);
    EXPECT_EQ(added->Description, QStringLiteral("Закладка 2"));
    EXPECT_EQ(added->Id, 2);
    // Centre and scale are taken from the view at the moment of adding.
    EXPECT_EQ(added->FlatCenter.X, 10);
    EXPECT_EQ(added->FlatDeviceScale, 2.5);

    TUndoList::Undo(w.undo); // the last add
    EXPECT_EQ(b.Count(), 2);
    TUndoList::Undo(w.undo); // the delete: the same object comes back at its index
    ASSERT_EQ(b.Count(), 3);
    // The address is compared, not the content: the undo step keeps the deleted bookmark alive and
    // puts the same object back, so pointers to it hold.
    EXPECT_EQ(b.Items(1), second);
    // Every undone step can be redone, and undone again.
    TUndoList::Redo(w.undo);
    ASSERT_EQ(b.Count(), 2);
    // With the deletion redone, index 1 is taken by the bookmark that followed the deleted one.
    EXPECT_NE(b.Items(1), second);
    TUndoList::Undo(w.undo);
    ASSERT_EQ(b.Count(), 3);
    EXPECT_EQ(b.Items(1), second);

    // Clear is a single step however many bookmarks there are: one Undo returns the three in their
    // old order, one Redo empties the list again.
    b.Clear();
    EXPECT_EQ(b.Count(), 0);
    EXPECT_EQ(w.undo->Blocks().back()->GetName(), CompositionsTexts::SClearBookmarksUndo);
    TUndoList::Undo(w.undo);
    ASSERT_EQ(b.Count(), 3);
    EXPECT_EQ(b.Items(1), second);
    TUndoList::Redo(w.undo);
    EXPECT_EQ(b.Count(), 0);
    TUndoList::Undo(w.undo);
    ASSERT_EQ(b.Count(), 3);
    EXPECT_EQ(b.Items(1), second);

    b.GoTo(&v, 0);
    EXPECT_EQ(v.Center.X, 10);
}

// KeyIndex names the digit key: 10 stands for the key 0, 3 for the key 3, and 0 means no shortcut.
// The scale part comes from ScaleToText, so the test does not depend on how a scale is worded.
TEST(Compositions, StandardScaleTextShowsTheShortcut)
{
    TStandardScale s;
    s.Scale = 1.0;
    s.KeyIndex = 10;
    const QString plain = ScaleToText(1.0);
    EXPECT_EQ(s.GetText(), plain + QStringLiteral(" (Ctrl+0)"));
    s.KeyIndex = 3;
    EXPECT_EQ(s.GetText(), plain + QStringLiteral(" (Ctrl+3)"));
    s.KeyIndex = 0;
    EXPECT_EQ(s.GetText(), plain);
}

TEST(Compositions, DisplayCaptionFallsBackToFileNameThenUntitled)
{
    TComposition c;
    // Nothing has been set yet, so the text for an untitled document is shown. A caption of its
    // own then takes its place.
    EXPECT_EQ(c.GetDisplayCaption(), CompositionsTexts::SUntitled);
    c.SetCaption("Схема");
    EXPECT_EQ(c.GetDisplayCaption(), QStringLiteral("Схема"));
}

TEST(Compositions, AxisStepRoundTripsAndDisappearsAtDefaults)
{
    TComposition c;
    TTransformationSteps steps;
    // A null layer asks for the steps of the composition alone. Default axes without rotation need
    // none.
    c.GetTransformationSteps(nullptr, steps);
    EXPECT_TRUE(steps.empty());

    const TSystemAxes axes[] = {saXright_Ydown, saXleft_Yup, saXup_Yright, saXdown_Yleft};
    for (TSystemAxes a : axes) {
        c.SetSystemAxes(a);
        c.SetSystemAxesRotation(0.3);
        TDoublePoint p{3, 4}, q;
        c.AxesStep().Forward(1, &p, &q);
        // The point (3, 4) lies at distance 5. Swapping, mirroring or turning axes keeps that
        // length, so a scale slipping into the step would show here, and the way back must return
        // the same point.
        EXPECT_NEAR(std::hypot(q.X, q.Y), 5, 1e-12);
        TDoublePoint back;
        c.AxesStep().Backward(1, &q, &back);
        EXPECT_NEAR(back.X, 3, 1e-12);
        EXPECT_NEAR(back.Y, 4, 1e-12);
        // Some axis layouts reverse the orientation of the plane. The step has to report the same
        // answer as the free function for each layout in the list.
        EXPECT_EQ(c.AxesStep().IsMirrored(), IsMirroredAxes(a));
    }
    // The rotation of 0.3 set in the loop is still in force, so the default axes alone do not
    // remove the step. The point (1, 0) goes to (cos 0.3, sin 0.3), which fixes the direction of
    // the turn.
    c.SetSystemAxes(saXright_Yup);
    TDoublePoint p{1, 0}, q;
    c.AxesStep().Forward(1, &p, &q);
    EXPECT_NEAR(q.X, std::cos(0.3), 1e-12);
    EXPECT_NEAR(q.Y, std::sin(0.3), 1e-12);
    steps.clear();
    c.GetTransformationSteps(nullptr, steps);
    EXPECT_EQ(steps.size(), 1u);
    // Only now are both axes and rotation at their defaults, and the step disappears from the
    // list.
    c.SetSystemAxesRotation(0);
    steps.clear();
    c.GetTransformationSteps(nullptr, steps);
    EXPECT_TRUE(steps.empty());
}

TEST(Compositions, ContentWithoutStandardScalesLeavesNone)
{
    TComposition c;
    // A new composition brings one standard scale with it. Without this precondition the count of
    // 0 after loading would prove nothing.
    ASSERT_EQ(c.StandardScaleCount(), 1);
    // The content is written by hand with nothing but a caption. Loading has to clear the built-in
    // scale too, or a document saved without scales would gain one when opened.
    throughStream(
        TPropertyStreamBinary::ClassInfo(), [](TPropertyStream& ps) { ps.WriteString("Caption", "x", QString()); },
        [&](TPropertyStream& ps) { c.LoadContent(ps); });
    EXPECT_EQ(c.StandardScaleCount(), 0);
    EXPECT_EQ(c.Caption(), QStringLiteral("x"));
}

namespace {
// Values here should differ from those of a new composition, since a setting left at its default
// would compare equal even if it were never stored. Examples are square unit 6 against 0 and
// rotation 0.25 against 0. A setting added here needs its comparison in expectSameDocument.
void fillDocument(TComposition& c)
{
    c.SetCaption("Карта района");
    c.SetAuthor("Автор");
    c.SetCompany("Компания");
    c.SetDescription("Описание");
    c.SetBackColor(0x102030);
    c.SetShowScrollBars(false);
    c.SetSourceUnit(4);
    c.SetDistanceUnit(5);
    c.SetSquareUnit(6);
    c.SetSystemAxes(saXleft_Ydown);
    c.SetSystemAxesRotation(0.25);
    c.MinScale = 0.001;
    c.MaxScale = 1000;
    c.AddStandardScale(7, 0.5);
    // The view only lends its centre and scale to the bookmark. It is not attached to the
    // composition, so it needs no detaching before it goes out of scope.
    RecordingView v;
    v.Center = {5, 6};
    v.Scale = 3;
    c.Bookmarks().Add(&v);
    c.GetDepository().SetValueByName("Ключ", TVariant(QStringLiteral("значение")));
}

// Floating-point values are compared exactly, so both file forms must store them without loss, the
// XML text included.
void expectSameDocument(TComposition& a, TComposition& b)
{
    EXPECT_EQ(a.Caption(), b.Caption());
    EXPECT_EQ(a.Author(), b.Author());
    EXPECT_EQ(a.Company(), b.Company());
    EXPECT_EQ(a.Description(), b.Description());
    EXPECT_EQ(a.BackColor(), b.BackColor());
    EXPECT_EQ(a.ShowScrollBars(), b.ShowScrollBars());
    EXPECT_EQ(a.SourceUnit(), b.SourceUnit());
    EXPECT_EQ(a.DistanceUnit(), b.DistanceUnit());
    EXPECT_EQ(a.SquareUnit(), b.SquareUnit());
    EXPECT_EQ(a.SystemAxes(), b.SystemAxes());
    EXPECT_EQ(a.SystemAxesRotation(), b.SystemAxesRotation());
    EXPECT_EQ(a.MinScale, b.MinScale);
    EXPECT_EQ(a.MaxScale, b.MaxScale);
    // The counts are asserted so that the loops below do not index past the shorter list. A failed
    // assertion leaves this function but not the test that called it.
    ASSERT_EQ(a.StandardScaleCount(), b.StandardScaleCount());
    for (int i = 0; i < a.StandardScaleCount(); ++i) {
        EXPECT_EQ(a.StandardScale(i)->Scale, b.StandardScale(i)->Scale);
        EXPECT_EQ(a.StandardScale(i)->KeyIndex, b.StandardScale(i)->KeyIndex);
    }
    ASSERT_EQ(a.Bookmarks().Count(), b.Bookmarks().Count());
    for (int i = 0; i < a.Bookmarks().Count(); ++i) {
        EXPECT_EQ(a.Bookmarks().Items(i)->Description, b.Bookmarks().Items(i)->Description);
        EXPECT_EQ(a.Bookmarks().Items(i)->FlatCenter.X, b.Bookmarks().Items(i)->FlatCenter.X);
        EXPECT_EQ(a.Bookmarks().Items(i)->FlatDeviceScale, b.Bookmarks().Items(i)->FlatDeviceScale);
        EXPECT_EQ(a.Bookmarks().Items(i)->Id, b.Bookmarks().Items(i)->Id);
    }
    // Depository values are compared as text, so this does not show that the type of the value
    // survives.
    EXPECT_EQ(a.GetDepository().GetValueByName("Ключ").ToString(), b.GetDepository().GetValueByName("Ключ").ToString());
}
} // namespace

TEST(Compositions, DocumentFilesRoundTripInEveryFormAndLoadClean)
{
    TempDir dir;
    // The extension chooses the form: one compound file and two XML files, the last with mixed
    // case to show that case does not matter.
    const QString names[] = {dir.file("map.kmap"), dir.file("map.xml"), dir.file("MAP2.Xml")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        TComposition a;
        fillDocument(a);
        a.SaveAs(name);
        // SaveAs also takes over the name and clears the modified flag that filling the document
        // had set.
        EXPECT_FALSE(a.Modified());
        EXPECT_EQ(a.FileName(), name);
        const QByteArray bytes = fileBytes(name);
        const bool xml = name.endsWith("ml", Qt::CaseInsensitive);
        if (xml)
            EXPECT_TRUE(bytes.contains("KelvoSoft-Composition"));
        else
            EXPECT_TRUE(bytes.startsWith(QByteArray::fromHex("D0CF11E0A1B11AE1")));

        // The document is loaded into a composition that has an undo list, because without one the
        // check that nothing can be undone would be meaningless.
        CompositionWithUndo b;
        b.c.LoadFromFile(name);
        expectSameDocument(a, b.c);
        // Reading went through undoable setters; the opened document is still clean.
        EXPECT_FALSE(b.c.Modified());
        EXPECT_FALSE(TUndoList::CanUndo(b.undo));
        EXPECT_EQ(b.c.FileName(), name);
    }
}

TEST(Compositions, CompoundDocumentHoldsInfoPreviewAndContent)
{
    TempDir dir;
    const QString name = dir.file("doc.kmap");
    TComposition c;
    c.SetCaption("Заголовок");
    c.SaveAs(name);
    // The depot is opened on the saved file itself, past the composition, so the names and values
    // below are what lies on disk. The streams are declared later than the depot and are therefore
    // released before it.
    TStorageDepot depot;
    bool created = false;
    depot.Open(name, true, created, false);
    std::unique_ptr<TPropertyStream> info;
    // The assertion guards the reads that follow, since info would be null if the directory were
    // missing.
    ASSERT_TRUE(TDepotDir::OpenPropertyStream(*depot.GetRoot(), "DocumentInfo", info, false));
    EXPECT_EQ(info->ReadString("Application", QString()), CompositionsTexts::SStreamType);
    EXPECT_EQ(info->ReadString("DocumentType", QString()), QStringLiteral("Document"));
    EXPECT_EQ(info->ReadString("Caption", QString()), QStringLiteral("Заголовок"));
    info.reset();
    std::unique_ptr<TStream> preview;
    // An empty composition has nothing to show: no preview stream.
    EXPECT_FALSE(depot.GetRoot()->OpenStream("DocumentPreview", preview, false, false));
    std::unique_ptr<TPropertyStream> content;
    EXPECT_TRUE(TDepotDir::OpenPropertyStream(*depot.GetRoot(), "Content", content, false));
}

TEST(Compositions, SavingKeepsTheOldFileAsBackupAndFailuresKeepTheFile)
{
    TempDir dir;
    const QString name = dir.file("plan.kmap");
    TComposition c;
    c.SetCaption("первая");
    c.SaveAs(name);
    const QByteArray first = fileBytes(name);
    c.SetCaption("вторая");
    // Save writes to the name remembered from SaveAs and moves the former state to the same name
    // with "~" added. The backup must equal the bytes read before the second save.
    c.Save();
    EXPECT_EQ(fileBytes(name + "~"), first);
    EXPECT_NE(fileBytes(name), first);

    // A backup that cannot be written (a folder in its place): the save fails and the file stays
    // as it was.
    const QByteArray second = fileBytes(name);
    // The backup from the previous save occupies this name and has to go before a folder can be
    // made there.
    QFile::remove(name + "~");
    ASSERT_TRUE(QDir().mkdir(name + "~"));
    c.SetCaption("третья");
    EXPECT_THROW(c.Save(), Exception);
    EXPECT_EQ(fileBytes(name), second);
    // The document still counts as modified after the failed save, so the third caption is not
    // mistaken for a saved one.
    EXPECT_TRUE(c.Modified());
}

TEST(Compositions, LoadingDamagedOrForeignFilesRaises)
{
    TempDir dir;
    const QString junk = dir.file("junk.kmap");
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a compound file at all");
    // Closed before loading, so that the text has reached the disk and the file is no longer held
    // open.
    f.close();
    TComposition c;
    EXPECT_THROW(c.LoadFromFile(junk), Exception);
    EXPECT_THROW(c.LoadFromFile(dir.file("missing.kmap")), Exception);
    const QString xml = dir.file("other.xml");
    {
        // The file carries the right stream type and is well formed, yet has no directories. It
        // gets past the checks that stop the junk file and fails because the content is missing,
        // which the message confirms.
        auto ps = OpenPropertyStreamFile(xml, FileMode::fmCreate, CompositionsTexts::SStreamType,
                                         TPropertyStreamXML::ClassInfo());
        ps->WriteInteger("Depot-DirItemCount", 0, -1);
        ps->Close();
    }
    EXPECT_EQ(messageOf([&] { c.LoadFromFile(xml); }), CompositionsTexts::SNoContent);
}

TEST(Compositions, ExtendersAndCustomDataTravelWithTheContent)
{
    struct Ext : TCompositionExtender {
        QString GetName() const override { return "Ext"; }
        void WriteTo(TPropertyStream& s) override { s.WriteInteger("V", Value, 0); }
        void ReadFrom(TPropertyStream& s) override { Value = s.ReadInteger("V", 0); }
        // Reset leaves -1, a value neither the test nor the stream uses. If loading took this path
        // instead of ReadFrom, the final comparison with 42 would fail.
        void Reset(TPropertyStream&) override { Value = -1; }
        int Value = 0;
    };
    // Registration must come before the composition is made, because a new composition creates its
    // extenders from what is registered at that moment.
    RegisterCompositionExtender([](const TComposition&) { return true; },
                                [](TComposition&) { return std::make_unique<Ext>(); });
    TComposition a;
    // The registry is global, so it is emptied to keep later compositions free of this extender.
    // The one already created stays with a, as the next line relies on.
    ClearCompositionExtenders();
    static_cast<Ext*>(a.Extender("Ext"))->Value = 42;
    int custom = 0;
    a.OnSave = [](TComposition*, TPropertyStream& s) { s.WriteInteger("C", 7, 0); };
    throughStream(
        TPropertyStreamXML::ClassInfo(), [&](TPropertyStream& ps) { a.WriteContent(ps); },
        [&](TPropertyStream& ps) {
            a.OnLoad = [&](TComposition*, TPropertyStream& s) { custom = s.ReadInteger("C", 0); };
            // Set to 0 between writing and reading; otherwise the old 42 would still be there and
            // hide a load that did nothing.
            static_cast<Ext*>(a.Extender("Ext"))->Value = 0;
            a.LoadContent(ps);
        });
    EXPECT_EQ(static_cast<Ext*>(a.Extender("Ext"))->Value, 42);
    EXPECT_EQ(custom, 7);
}

// Every print shows the progress service from its start, which can abort it (the job is then
// abandoned); the first look comes before anything is drawn.
TEST(Compositions, LongPrintShowsProgressWhoseAbortEndsTheJob)
{
    // aborted and ended are what the printer reports about its job, while begun counts the starts
    // of the progress. An aborted job has ended at 0 because its document is not finished.
    struct Case {
        const char* name;
        int steps; // drawing steps the content needs
        bool abort;
        int begun, aborted, ended;
    };
    const Case cases[] = {
        {"quick", 1, false, 1, 0, 1},
        {"long", 6, false, 1, 0, 1},
        {"long, aborted", 6, true, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TComposition comp;
        int steps = 0;
        // Phases other than drawing are done at once. The short circuit keeps them from raising
        // the counter, so steps counts drawing calls alone: with 6 wanted, the first five answer
        // not done and the sixth answers done.
        comp.OnUpdateContent = [&](TComposition*, TCanvas*, TCoordinateTransformator*, TDrawPhase phase, uint32_t,
                                   std::unique_ptr<TObject>&,
                                   bool& done) { done = phase != dpDrawing || ++steps >= c.steps; };
        int begun = 0, ended = 0;
        std::vector<int> positions;
        // The hooks are global and the ones set here refer to variables of this round. The guard
        // puts the saved copy back at the end of the round, also after a failure, before those
        // variables are gone.
        const TProgressHooks saved = ProgressHooks();
        ProgressHooks().OnProgressBegin = [&](int, const QString&, bool) { ++begun; };
        ProgressHooks().OnProgressEnd = [&] { ++ended; };
        ProgressHooks().OnProgressPosition = [&](int p) {
            positions.push_back(p);
            // Throwing from the position callback is how a user's abort reaches the print. The
            // specific exception is caught below through its base type.
            if (c.abort)
                throw EProgressAbortCur(QStringLiteral("stop"));
        };
        const auto restore = qScopeGuard([saved] { ProgressHooks() = saved; });
        ImagePrinter printer(100, 100);
        bool raised = false;
        try {
            comp.PrintExtent(QStringLiteral("Карта"), {0, 100, 100, 0}, 0, &printer);
        } catch (const EProgressAbort&) {
            raised = true;
        }
        EXPECT_EQ(raised, c.abort);
        EXPECT_EQ(begun, c.begun);
        // Compared with begun on purpose: the progress must be closed after an abort too, although
        // the print job itself is not ended.
        EXPECT_EQ(ended, c.begun) << "every progress ends";
        EXPECT_EQ(printer.Aborted, c.aborted);
        EXPECT_EQ(printer.Ended, c.ended);
        // An aborted print must show 0 drawing steps, so the position that throws has to be
        // reported before the first call for drawing.
        EXPECT_EQ(steps, c.abort ? 0 : c.steps) << "aborted at the first look";
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    }
}

// On the drawing clock: the progress begins before the first drawing step, a position (a repaint
// and a look at Esc) follows at most a quarter second after the one before while the layers draw
// and while the printer writes its document out (inside the progress), and the elapsed time
// counts from the start.
TEST(Compositions, PrintProgressKeepsUpFromTheStartToTheFinishing)
{
    testsupport::InjectedClock injected;
    int64_t& clock = injected.Now;
    // 120 work units of 30 ms each (3.6 s), done in steps that stop at their deadline.
    TComposition comp;
    int work = 0;
    // Time moves only where this test moves it. A unit is started while the deadline lies ahead,
    // so a step may overrun a little: from 0 with a deadline of 100 the units start at 0, 30, 60
    // and 90, and the step stops at 120. Without a deadline it runs to the end.
    comp.OnUpdateContent = [&](TComposition*, TCanvas*, TCoordinateTransformator*, TDrawPhase phase, uint32_t deadline,
                               std::unique_ptr<TObject>&, bool& done) {
        done = true;
        if (phase != dpDrawing)
            return;
        while (work < 120 && (deadline == NoDeadline || CompositionTickCount() < deadline)) {
            clock += 30;
            ++work;
        }
        done = work == 120;
    };
    // Both ways of finishing take the same 1.1 s, but only EndDocWaiting gives the caller a chance
    // to act meanwhile. Were the print to use plain EndDoc, the clock would jump by 1100 at once
    // and break the limit of 250 between looks.
    struct TSlowPrinter : ImagePrinter {
        using ImagePrinter::ImagePrinter;
        int64_t* clock = nullptr;
        // Writing the document out takes 1.1 s, with the caller waiting in tenths of a second.
        void EndDocWaiting(const std::function<void()>& Waiting) override
        {
            finishingFrom = *clock;
            for (int t = 0; t < 1100; t += 100) {
                Waiting();
                *clock += 100;
            }
            // Called by its qualified name to reach the base version. A virtual call would run the
            // override below, add another 1.1 s and overwrite finishingFrom.
            ImagePrinter::EndDoc();
        }
        void EndDoc() override
        {
            finishingFrom = *clock;
            *clock += 1100;
            ImagePrinter::EndDoc();
        }
        // Stays at -1 if neither way of finishing is reached, which the later check against 3600
        // would catch.
        int64_t finishingFrom = -1;
    } printer(100, 100);
    // The inherited constructors know nothing of the clock, so the pointer has to be set before
    // printing starts.
    printer.clock = &clock;
    std::vector<int64_t> looks;
    double startTime = -1;
    int endedAtProgressEnd = -1;
    ProgressHooks().OnProgressBegin = [&](int, const QString&, bool) { looks.push_back(clock); };
    ProgressHooks().OnProgressPosition = [&](int) {
        looks.push_back(clock);
        startTime = ProgressState().StartTime;
    };
    ProgressHooks().OnProgressEnd = [&] {
        looks.push_back(clock);
        // Notes whether the printer had already finished when the progress closed; 1 means the
        // document was written out before that.
        endedAtProgressEnd = printer.Ended;
    };
    comp.PrintExtent(QStringLiteral("Карта"), {0, 100, 100, 0}, 0, &printer);
    EXPECT_EQ(work, 120);
    // The first look is read next and neighbours are compared after that, so a list that is too
    // short must stop the test here.
    ASSERT_GE(looks.size(), 3u);
    EXPECT_EQ(looks.front(), 0) << "the progress begins before any drawing";
    for (size_t i = 1; i < looks.size(); ++i)
        EXPECT_LE(looks[i] - looks[i - 1], 250) << "between look " << i - 1 << " and " << i;
    // The drawing takes 120 * 30 = 3600 ms, so finishing cannot begin earlier.
    ASSERT_GE(printer.finishingFrom, 3600);
    // Waiting is called at 0, 100 and so on up to 1000 ms after finishing starts. The call at 0 is
    // not strictly later, which leaves ten, and the end of the progress at 1100 can add one more.
    EXPECT_GE(std::count_if(looks.begin(), looks.end(), [&](int64_t at) { return at > printer.finishingFrom; }), 10)
        << "positions go on while the document is written out";
    EXPECT_EQ(endedAtProgressEnd, 1) << "the finishing runs inside the progress";
    EXPECT_EQ(startTime, 0) << "the elapsed time counts from the start";
}
