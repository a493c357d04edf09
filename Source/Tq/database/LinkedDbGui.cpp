// The operations of linked databases and datasets that talk to the user: the connection tests
// and the loading of query files.
#include "BrDatasets.h"
#include "BrListDlg.h"
#include "DB.h"
#include "Dialogs.h"
#include "GenUtils.h"
#include "LinkedDb.h"
#include "LinkedDs.h"

#include <memory>

namespace {

const QString STestSucceeded = QStringLiteral("Подключение успешно выполнено");
const QString SQueryFilter = QStringLiteral("Файлы запросов (*.sql)|*.sql");
const QString SQueryTitle = QStringLiteral("Выбор файла запроса");
const QString SQueriesNotLoaded = QStringLiteral("Следующие файлы запросов не загружены:");
// A query file is a command text; anything larger is not one.
constexpr qint64 MaxQueryFileSize = 16 << 20;

} // namespace

void TLinkedDatabase::Test()
{
    try {
        Open();
        Close();
    } catch (const Exception&) {
        MessageDlg(GetStatusText(), mtError, {mbOK});
        return;
    }
    // A failed connection is kept in the status rather than raised.
    if (GetStatus() == 2) {
        MessageDlg(GetStatusText(), mtError, {mbOK});
        return;
    }
    MessageDlg(STestSucceeded, mtInformation, {mbOK});
}

bool TLinkedDatabase::AddQueries(TLinkedDatabaseFolder* folder)
{
    const TLinkedDatabaseItemClass* queryClass = ClassType().QueryClass;
    if (!queryClass || !queryClass->Create)
        return false;
    if (!folder)
        folder = Items();
    TOpenDialogOptions options;
    options.Filter = SQueryFilter;
    options.DefaultExt = QStringLiteral("sql");
    options.Title = SQueryTitle;
    const std::optional<QStringList> files = ExecuteOpenDialogFiles(options);
    if (!files)
        return false;
    QStringList failed;
    for (const QString& file : *files) {
        const std::optional<QStringList> lines = ReadTextFileLines(file, MaxQueryFileSize);
        if (!lines) {
            failed << file;
            continue;
        }
        QStringList text = *lines;
        // The reader splits a final line break into an empty last line.
        if (!text.isEmpty() && text.back().isEmpty())
            text.removeLast();
        auto* dataset = dynamic_cast<TLinkedDataset*>(queryClass->Create(this, folder));
        if (!dataset)
            continue;
        dataset->Name = FileDisplayName(file);
        dataset->SetSQL(text.join(QStringLiteral("\r\n")));
        std::unique_ptr<TDataSet> instance(dataset->OpenLinkedDataSet(nullptr, false));
        if (instance)
            FillFromDataSet(dataset->BrowserItems(), instance.get());
    }
    if (!failed.isEmpty()) {
        QString message = SQueriesNotLoaded + u'\r';
        for (const QString& name : failed)
            message += QStringLiteral("\r\n") + name;
        MessageDlg(message, mtError, {mbOK});
    }
    return true;
}

void TLinkedDataset::Test()
{
    bool ok = false;
    try {
        std::unique_ptr<TDataSet> instance(OpenLinkedDataSet(nullptr, true));
        ok = instance != nullptr;
    } catch (const Exception&) {
        // The status text shown below says why.
        ok = false;
    }
    if (ok)
        MessageDlg(STestSucceeded, mtInformation, {mbOK});
    else
        MessageDlg(GetStatusText(), mtError, {mbOK});
}
