/*
 * Checks the search for a missing file, from the pure text helpers to the dialog and
 * FindRequiredFile, which returns the path found, shows the dialog or throws. The form starts a
 * worker thread in StartSearch, and the worker hands its hits over through the event loop, so a
 * test has to wait for Finished and then process events before it reads the list. Dialogs and
 * message boxes are replaced by handlers that are global to the process; each test that installs
 * one puts the former one back. The trees searched are temporary folders, and SetSearchRoots keeps
 * the search inside them.
 */
#include "FindFile.h"

#include "Dialogs.h"
#include "StatBars.h"
#include "Storages.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Creates the file and any missing folders above it, with the given number of filler bytes. The
// assertion ends only this helper, so a failed open is reported but the calling test goes on.
void Touch(const QString& path, int bytes = 0)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

// A tree with the wanted file in two places, a link back up (a loop) and a link to a folder
// outside the searched root that holds the file too.
struct TTree {
    // Both folders are deleted with the object, so it has to outlive the form that searches them.
    QTemporaryDir dir;
    QTemporaryDir outside;
    QString root;
    TTree()
    {
        root = dir.path() + u'/';
        // 3000 bytes are 2.93 Kb, which the size column shows rounded to 3.
        Touch(root + QStringLiteral("Maps/Region/Data.Map"), 3000);
        Touch(root + QStringLiteral("Old/Deep/er/Data.Map"));
        Touch(root + QStringLiteral("Old/data.map")); // the same name in another letter case
        Touch(outside.path() + QStringLiteral("/Data.Map"));
        // The link leads from inside Old back to Old. A search that followed it would meet the
        // same files again under ever longer paths.
        QFile::link(root + QStringLiteral("Old"), root + QStringLiteral("Old/Deep/loop"));
        QFile::link(outside.path(), root + QStringLiteral("Maps/outside"));
    }
};

// Joins the folder in column 1 with the name in column 0. The list is sorted because the order in
// which the worker meets files depends on the file system.
QStringList Hits(const TFindFileForm& form)
{
    QStringList hits;
    for (int i = 0; i < form.SearchedFilesLView->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = form.SearchedFilesLView->topLevelItem(i);
        hits << item->text(1) + item->text(0);
    }
    hits.sort();
    return hits;
}

// Finished tells only that the worker is done; its last hits may still be queued for the form, so
// the events are processed before anyone counts rows. The two minute limit is for slow machines,
// as qWaitFor returns as soon as the condition holds.
void WaitFinished(TFindFileForm& form)
{
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.SearchThread()->Finished(); }, 120000));
    QCoreApplication::processEvents();
}

} // namespace

// The numbers 11 to 14 take the plural of "many" whatever their last digit, and otherwise the last
// digit decides. So 111 ends in 11 and gives "файлов", while 101 ends in 01 and gives "файл", and
// 1004 gives "файла".
TEST(FindFile, FoundCountTakesPluralFromLastTwoDigits)
{
    const struct {
        int n;
        const char* text;
    } cases[] = {{0, "Найдено 0 файлов"},     {1, "Найден 1 файл"},      {2, "Найдено 2 файла"},
                 {5, "Найдено 5 файлов"},     {11, "Найдено 11 файлов"}, {14, "Найдено 14 файлов"},
                 {21, "Найден 21 файл"},      {22, "Найдено 22 файла"},  {111, "Найдено 111 файлов"},
                 {112, "Найдено 112 файлов"}, {101, "Найден 101 файл"},  {1004, "Найдено 1004 файла"}};
    for (const auto& c : cases)
        EXPECT_EQ(FoundFilesText(c.n), QString::fromUtf8(c.text)) << c.n;
}

// A size of exactly 0 gives an empty text, but 0.4 gives "0Кб". Halves go to the even neighbour:
// 2.5 becomes 2 and 3.5 becomes 4. Times drop the seconds without rounding, so 07:08:59 stays
// 07:08.
TEST(FindFile, SizeAndTimeTexts)
{
    EXPECT_EQ(HitSizeText(0), QString());
    EXPECT_EQ(HitSizeText(0.4), QStringLiteral("0Кб"));
    EXPECT_EQ(HitSizeText(2.5), QStringLiteral("2Кб"));
    EXPECT_EQ(HitSizeText(3.5), QStringLiteral("4Кб"));
    EXPECT_EQ(HitSizeText(2.93), QStringLiteral("3Кб"));
    EXPECT_EQ(HitTimeText(0), QStringLiteral("01.01.1970 00:00"));
    // 2024-03-05 07:08:59 UTC: universal time whatever the local zone.
    EXPECT_EQ(HitTimeText(1709622539000LL), QStringLiteral("05.03.2024 07:08"));
}

TEST(FindFile, SearchFindsExactPathsWithoutFollowingLinks)
{
    TTree tree;
    TFindFileForm form;
    form.SetSearchRoots({tree.root});
    form.FileName = QStringLiteral("Data.Map");
    // The folder named in the request does not exist, so the hits can come only from the search of
    // the roots.
    form.FilePath = tree.root + QStringLiteral("Missing/");
    form.StartSearch();
    WaitFinished(form);
    // Three hits prove both links were left alone: the loop would repeat files of Old, and the
    // other link would add the file outside the root.
    EXPECT_EQ(Hits(form), (QStringList{tree.root + QStringLiteral("Maps/Region/Data.Map"),
                                       tree.root + QStringLiteral("Old/Deep/er/Data.Map"),
                                       tree.root + QStringLiteral("Old/data.map")}));
    EXPECT_EQ(form.StatusBar1->SimpleText(), QStringLiteral("Найдено 3 файла"));
    EXPECT_TRUE(form.ChooseBtn->isEnabled());
    // A hit is selected without the user's help, which is what lets ChooseBtn work straight away.
    ASSERT_EQ(form.SearchedFilesLView->selectedItems().size(), 1);
    // The row is looked up by its folder, since its position in the list is not fixed.
    const auto rows =
        form.SearchedFilesLView->findItems(tree.root + QStringLiteral("Maps/Region/"), Qt::MatchExactly, 1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first()->text(2), QStringLiteral("3Кб"));
    EXPECT_FALSE(rows.first()->text(3).isEmpty());
    form.ChooseBtnClick();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    // Choosing replaces the bare name in FileName with the full path of the selected hit.
    EXPECT_TRUE(form.FileName.startsWith(tree.root));
    EXPECT_TRUE(QFileInfo(form.FileName).isFile());
}

TEST(FindFile, WildcardPatternListsEveryMatch)
{
    TTree tree;
    TFindFileForm form;
    form.SetSearchRoots({tree.root});
    form.FileName = QStringLiteral("*.map");
    // The folder asked for is Old, yet the hit under Maps is expected too: the search covers the
    // whole root, not just that folder.
    form.FilePath = tree.root + QStringLiteral("Old/");
    form.StartSearch();
    WaitFinished(form);
    EXPECT_EQ(Hits(form), (QStringList{tree.root + QStringLiteral("Maps/Region/Data.Map"),
                                       tree.root + QStringLiteral("Old/Deep/er/Data.Map"),
                                       tree.root + QStringLiteral("Old/data.map")}));
    EXPECT_EQ(form.StatusBar1->SimpleText(), QStringLiteral("Найдено 3 файла"));
}

// Documents come from a platform whose file names ignore letter case: a name in upper case finds
// the file in lower case, at once when it is in the named folder, by the search elsewhere.
TEST(FindFile, NamesMatchWithoutRegardToCase)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u'/';
    Touch(root + QStringLiteral("data/plain.shp"));
    Touch(root + QStringLiteral("elsewhere/Карта.SHP"));
    // The runner stands in for showing the dialog. Here it must not be called at all, so a call is
    // recorded as a failure, and Rejected lets the test go on without a window.
    auto previous = SetFindFileFormRunner([](TFindFileForm&) {
        ADD_FAILURE() << "the missing-file dialog was shown for a file in the named folder";
        return int(QDialog::Rejected);
    });
    // The path returned has the letter case found on the disk, not the one asked for.
    EXPECT_EQ(FindRequiredFile(root + QStringLiteral("data/PLAIN.SHP"), {}, {}, {}, {}),
              root + QStringLiteral("data/plain.shp"));
    SetFindFileFormRunner(previous);
    TFindFileForm form;
    form.SetSearchRoots({root});
    form.FileName = QStringLiteral("карта.shp");
    form.FilePath = root + QStringLiteral("data/");
    form.StartSearch();
    WaitFinished(form);
    EXPECT_EQ(Hits(form), QStringList{root + QStringLiteral("elsewhere/Карта.SHP")});
}

// The letter case of every folder of the path, not only of the file's name, may differ from the
// disk's: the one file it names is returned without the dialog.
TEST(FindFile, FoldersMatchWithoutRegardToCase)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u'/';
    Touch(root + QStringLiteral("Data/Roads.SHP"));
    Touch(root + QStringLiteral("Карты/Область/Реки.shp"));
    // Two and two are separate folders only where the file system tells letter case apart, which
    // this test relies on.
    Touch(root + QStringLiteral("Two/x.shp"));
    Touch(root + QStringLiteral("two/X.shp"));
    int dialogs = 0;
    auto previous = SetFindFileFormRunner([&dialogs](TFindFileForm&) {
        ++dialogs;
        return int(QDialog::Rejected);
    });
    const struct {
        const char* asked;
        const char* found;
    } cases[] = {{"data/roads.shp", "Data/Roads.SHP"},
                 {"DATA/ROADS.SHP", "Data/Roads.SHP"},
                 {"Data/roads.shp", "Data/Roads.SHP"},
                 {"КАРТЫ/область/РЕКИ.SHP", "Карты/Область/Реки.shp"}};
    for (const auto& c : cases)
        EXPECT_EQ(FindRequiredFile(root + QString::fromUtf8(c.asked), {}, {}, {}, {}),
                  root + QString::fromUtf8(c.found))
            << c.asked;
    // Each path above has exactly one match on the disk, so none of them led to the dialog.
    EXPECT_EQ(dialogs, 0);
    // Two files differ in case only: which one is meant is the user's to say.
    EXPECT_THROW(FindRequiredFile(root + QStringLiteral("TWO/x.SHP"), {}, {}, {}, {}), EFileFindException);
    EXPECT_EQ(dialogs, 1);
    SetFindFileFormRunner(previous);
}

// Hits that arrive while the limit message is up (its modal loop delivers them) are not listed
// and open no further message: the search ends before the message shows.
TEST(FindFile, HitLimitEndsTheSearchBeforeItsOneMessage)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u'/';
    // Fifty files more than the limit leave plenty of hits queued behind the one that passes it.
    for (int i = 0; i < TFindFileForm::MaxHits + 50; ++i)
        Touch(root + QStringLiteral("%1.map").arg(i));
    // depth is the number of message boxes open at the moment and deepest its highest value, so a
    // box opened from within another would give 2.
    int shown = 0, depth = 0, deepest = 0;
    auto previous = SetMessageBoxHandler([&](const TMessageBoxRequest&) {
        ++shown;
        deepest = std::max(deepest, ++depth);
        QCoreApplication::sendPostedEvents(); // the box's modal loop delivers what was handed over
        --depth;
        return mrOk;
    });
    TFindFileForm form;
    form.SetSearchRoots({root});
    form.FileName = QStringLiteral("*.map");
    form.FilePath = root;
    form.StartSearch();
    // Every hit is handed over before any is taken, so the limit is passed with hits still queued.
    while (!form.SearchThread()->Finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QCoreApplication::processEvents();
    SetMessageBoxHandler(previous);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(deepest, 1);
    // The hit that passes the limit is still listed, hence one more than MaxHits; those queued
    // after it are dropped.
    EXPECT_EQ(form.SearchedFilesLView->topLevelItemCount(), TFindFileForm::MaxHits + 1);
    EXPECT_EQ(form.StatusBar1->SimpleText(), FoundFilesText(TFindFileForm::MaxHits + 1));
}

TEST(FindFile, BracketsAreOrdinaryNameCharacters)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u'/';
    Touch(root + QStringLiteral("Проект [2024].gdi"));
    Touch(root + QStringLiteral("roads[1].shp"));
    Touch(root + QStringLiteral("other/roads1.shp"));
    Touch(root + QStringLiteral("other/roadsx.shp"));
    auto previous = SetFindFileFormRunner([](TFindFileForm&) {
        ADD_FAILURE() << "the missing-file dialog was shown for an existing file";
        return int(QDialog::Rejected);
    });
    for (const char* name : {"Проект [2024].gdi", "roads[1].shp"}) {
        const QString path = root + QString::fromUtf8(name);
        EXPECT_EQ(FindRequiredFile(path, {}, {}, {}, {}), path) << name;
    }
    SetFindFileFormRunner(previous);
    const struct {
        const char* pattern;
        // Only * and ? are wildcards. "roads?.shp" finds roads1 and roadsx but not roads[1], where
        // three characters stand in the place of one. "roads[!x].shp" finds nothing because no
        // file has that literal name, and "*].*" needs a bracket right before the dot.
        QStringList hits;
    } cases[] = {{"roads[1].shp", {root + QStringLiteral("roads[1].shp")}},
                 {"roads[!x].shp", {}},
                 {"*[1]*", {root + QStringLiteral("roads[1].shp")}},
                 {"roads?.shp", {root + QStringLiteral("other/roads1.shp"), root + QStringLiteral("other/roadsx.shp")}},
                 {"*].*", {root + QStringLiteral("roads[1].shp"), root + QStringLiteral("Проект [2024].gdi")}}};
    for (const auto& c : cases) {
        TFindFileForm form;
        form.SetSearchRoots({root});
        form.FileName = QString::fromUtf8(c.pattern);
        form.FilePath = root + QStringLiteral("missing/");
        form.StartSearch();
        WaitFinished(form);
        QStringList expected = c.hits;
        // Hits sorts its result, so the expected list needs the same order; in the last case the
        // names are Latin and Cyrillic.
        expected.sort();
        EXPECT_EQ(Hits(form), expected) << c.pattern;
    }
}

TEST(FindFile, PausedSearchWaitsUntilContinued)
{
    TTree tree;
    TFindFileForm form;
    form.SetSearchRoots({tree.root});
    form.FileName = QStringLiteral("Data.Map");
    form.FilePath = tree.root;
    // The argument starts the search paused: the thread exists but reports nothing until
    // StopBtnClick lets it go on.
    form.StartSearch(true);
    // Gives a worker that ignored the pause time to finish and deliver hits, which the next two
    // checks would then catch.
    QTest::qWait(100);
    EXPECT_FALSE(form.SearchThread()->Finished());
    EXPECT_EQ(form.SearchedFilesLView->topLevelItemCount(), 0);
    EXPECT_EQ(form.StopBtn->text(), QStringLiteral("Продолжить"));
    EXPECT_EQ(form.StatusBar1->SimpleText(), QStringLiteral("Поиск приостановлен"));
    form.StopBtnClick();
    EXPECT_EQ(form.StopBtn->text(), QStringLiteral("Остановить"));
    WaitFinished(form);
    EXPECT_EQ(form.SearchedFilesLView->topLevelItemCount(), 3); // data.map too: letter case aside
}

TEST(FindFile, FreedDialogIsNeverReachedByLateHits)
{
    TTree tree;
    // Two hundred more matches keep the worker busy and make it likely that hits are on their way
    // when the form is destroyed.
    for (int i = 0; i < 200; ++i)
        Touch(tree.root + QStringLiteral("many/%1/Data.Map").arg(i));
    for (int round = 0; round < 3; ++round) {
        auto form = std::make_unique<TFindFileForm>();
        form->SetSearchRoots({tree.root});
        form->FileName = QStringLiteral("Data.Map");
        form->FilePath = tree.root;
        form->StartSearch(round == 2); // also while paused: the stop wakes the worker
        // The rounds wait 0, 5 and 10 milliseconds, so the form goes away at different stages of
        // the search.
        QTest::qWait(round * 5);
        form.reset(); // stops and joins; pending hand-overs die with it (ASan checks)
        // Runs whatever is still queued after the form is gone; a hand-over that had outlived it
        // would reach freed memory here.
        QCoreApplication::processEvents();
    }
}

TEST(FindFile, RequiredFileEntryPoints)
{
    TTree tree;
    // Remembered folders are shared by the whole process. They are cleared first so that entry 0
    // below can come only from this test, and again at the end for the tests that follow.
    ClearRememberedFolders();
    const QString existing = tree.root + QStringLiteral("Maps/Region/Data.Map");
    EXPECT_EQ(FindRequiredFile(existing, {}, {}, {}, {}), existing);

    // Missing: the user picks the first hit; its folder is remembered first.
    auto previous = SetFindFileFormRunner([&](TFindFileForm& form) {
        // Replaces the default roots, so the search stays in the test's tree instead of going over
        // the machine's disks.
        form.SetSearchRoots({tree.root});
        form.StartSearch();
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.SearchThread()->Finished(); }, 120000));
        QCoreApplication::processEvents();
        form.ChooseBtnClick();
        return form.result();
    });
    const QString found = FindRequiredFile(tree.root + QStringLiteral("Gone/Data.Map"), {}, {}, {}, {});
    EXPECT_TRUE(found == existing || found == tree.root + QStringLiteral("Old/Deep/er/Data.Map"))
        << found.toStdString();
    // The folder is remembered with a trailing slash, while QFileInfo::path gives it without one.
    EXPECT_EQ(RememberedFolders().value(0), QFileInfo(found).path() + u'/');

    // Cancelled: the exception names the file as asked for.
    SetFindFileFormRunner([](TFindFileForm&) { return int(QDialog::Rejected); });
    try {
        FindRequiredFile(u"nowhere/x.map"_qs, {}, {}, {}, {});
        ADD_FAILURE() << "no exception";
    } catch (const EFileFindException& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Требуемый файл \"nowhere/x.map\" не найден"));
    }
    SetFindFileFormRunner(previous);

    // No name: the open dialog; cancelling it raises.
    auto previousOpen = SetOpenDialogHandler([](const TOpenDialogOptions&) { return std::optional<QString>(); });
    EXPECT_THROW(FindRequiredFile({}, {}, {}, {}, {}), EFileFindException);
    SetOpenDialogHandler(previousOpen);
    ClearRememberedFolders();
}

TEST(FindFile, ColumnWidthsAndPositionOutliveTheDialog)
{
    // Keeps the saved form state apart from the user's own settings for the length of this test.
    testsupport::TempRegistry registry;
    FinalizeStorages();
    TTree tree;
    // Runs one life of the dialog: show it, let a search that finds nothing end, run the given
    // step, then close it with Escape. The form is destroyed on return, so the second opening can
    // get its widths and position only from what was saved.
    const auto open = [&](auto&& during) {
        TFindFileForm form;
        form.SetSearchRoots({tree.root});
        form.FileName = QStringLiteral("Nothing.Here");
        form.FilePath = tree.root;
        form.show();
        WaitFinished(form);
        during(form);
        QTest::keyClick(&form, Qt::Key_Escape); // Escape cancels and the state is saved
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_FALSE(form.isVisible());
    };
    // Filled during the first opening and compared in the second, where a column nobody resized
    // must come back as it was.
    QList<int> fitted;
    QPoint moved;
    open([&](TFindFileForm& form) {
        // Nothing saved yet: every column fits its header.
        for (int i = 0; i < 5; ++i)
            fitted << form.SearchedFilesLView->columnWidth(i);
        EXPECT_EQ(fitted[0], form.SearchedFilesLView->header()->sectionSizeHint(0));
        form.SearchedFilesLView->setColumnWidth(1, 333);
        form.SearchedFilesLView->setColumnWidth(4, 44);
        // A shift from the current place, so the new position differs from the default wherever
        // the window system put the form.
        form.move(form.pos() + QPoint(13, 7));
        moved = form.pos();
    });
    TStorage reader;
    // The state is saved in a section named after the form's class, with one key per column ending
    // in the column's index. Column 0 was not resized, yet its width is written too.
    reader.SectionName = QStringLiteral("TFindFileForm");
    EXPECT_EQ(reader.ReadFormInteger(QStringLiteral("LView_Width1"), 0), 333);
    EXPECT_EQ(reader.ReadFormInteger(QStringLiteral("LView_Width0"), 0), fitted[0]);
    open([&](TFindFileForm& form) {
        EXPECT_EQ(form.SearchedFilesLView->columnWidth(1), 333);
        EXPECT_EQ(form.SearchedFilesLView->columnWidth(4), 44);
        EXPECT_EQ(form.SearchedFilesLView->columnWidth(2), fitted[2]);
        EXPECT_EQ(form.pos(), moved);
    });
    // Called while the temporary registry still exists, since that is destroyed only when the test
    // returns.
    FinalizeStorages();
}
