// FindRequiredFile: turns the name of a file the system needs into the path of an existing file.
// When the file is missing (or the name is a wildcard pattern) the missing-file dialog lists the
// hits of a worker thread that searches the likely folders first, then every mounted volume.
// The worker hands its results to the dialog through queued calls only; the dialog stops and
// joins it before it goes away, so no late hand-over ever reaches a freed dialog.
#pragma once
#include "SysUtils.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class TExStatusBar;
class TFindFileForm;

KELVO_DECLARE_EXCEPTION(EFileFindException, Exception)

// The status line's count of hits, with the Russian plural chosen by n mod 100.
QString FoundFilesText(int n);
// The list's "Размер" text of a size in KB: empty for exactly 0, else rounded (halves to even) + "Кб".
QString HitSizeText(double sizeKB);
// The list's "Модифицирован" text of a time in milliseconds since the epoch, in universal time.
QString HitTimeText(std::int64_t msecsSinceEpoch);

// The folders where missing files were found before, most recent first (at most 10).
QStringList RememberedFolders();
void ClearRememberedFolders();

// The roots that the search walks: mounted volumes without pseudo file systems, "/" first.
QStringList SearchRoots();

class TSearchThread {
public:
    // roots: the volumes to walk (SearchRoots() when empty).
    TSearchThread(TFindFileForm* form, QString fileName, QString filePath, QStringList roots);
    ~TSearchThread(); // stops and joins
    TSearchThread(const TSearchThread&) = delete;
    TSearchThread& operator=(const TSearchThread&) = delete;

    void Start();
    void Pause();
    void Continue();
    bool Paused() const { return paused_; }
    // Tells the search to end, without waiting.
    void RequestEnd();
    // Tells the search to end and waits for the worker.
    void Stop();
    bool Ending() const { return ending_; }
    bool Finished() const { return finished_; }

private:
    void Execute();
    bool CheckEnding(); // waits while paused; true when the search is ending
    void SearchPattern(const QString& folder);
    void ScanFolder(const QString& root, const QString& folder);
    bool IsFolderSearched(const QString& folder) const;
    void ShowStatus(const QString& folder, bool force);

    QPointer<TFindFileForm> form_;
    QString name_;
    QString path_; // with a trailing "/"
    QStringList roots_;
    QStringList remembered_; // copied at start
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> ending_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> finished_{false};
    std::int64_t lastStatusMs_ = 0;
};

class TStorage;

class TFindFileForm : public QDialog {
    Q_OBJECT
public:
    explicit TFindFileForm(QWidget* owner = nullptr, QStringList roots = {});
    ~TFindFileForm() override;

    QString FileName; // the name part; with OK the chosen full path
    QString FilePath; // the folder part with a trailing "/"
    QString DefaultExt;
    QString Filter;
    QString Title;
    QString TitleNoName;

    QLabel* LabelMessage = nullptr;
    QProgressBar* AnimateSearch = nullptr;
    QTreeWidget* SearchedFilesLView = nullptr;
    QPushButton* MyselfBtn = nullptr;
    QPushButton* ChooseBtn = nullptr;
    QPushButton* StopBtn = nullptr;
    QPushButton* ButtonCancel = nullptr;
    TExStatusBar* StatusBar1 = nullptr;
    // Remembers the window position and, through StorageSave/StorageRestore, the column widths.
    TStorage* Storage = nullptr;

    // Starts the search (the first activation does it too); paused: created waiting for StopBtnClick.
    void StartSearch(bool paused = false);
    // The volumes to walk instead of the mounted ones.
    void SetSearchRoots(QStringList roots) { roots_ = std::move(roots); }
    TSearchThread* SearchThread() const { return thread_.get(); }

    // Run on the user-interface thread, handed over by the worker.
    void AddHit(const QString& hitPath, double hitSizeKB, std::int64_t hitTimeMs);
    void ShowStatus(const QString& statusText);
    void ShowResult();

    void ChooseBtnClick();
    void MyselfBtnClick();
    void StopBtnClick();
    // Escape closes the dialog with the cancel result.
    void FormKeyPress(QKeyEvent* event);
    void StorageSave();
    void StorageRestore();

    static constexpr int MaxHits = 1000;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;

private:
    void ShowLimitMessage();
    void FocusChooseButton();
    void StopSearch();

    QStringList roots_;
    QString statusText_;
    std::unique_ptr<TSearchThread> thread_;
};

// Replaces the modal run of the dialog (an empty runner restores exec()); answers the previous.
std::function<int(TFindFileForm&)> SetFindFileFormRunner(std::function<int(TFindFileForm&)> runner);

QString FindRequiredFile(const QString& fileName, const QString& defaultExt, const QString& filter,
                         const QString& title, const QString& titleNoName);
