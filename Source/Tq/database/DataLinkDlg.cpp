/*
 * Edits a connection string as free text and as a table of keys and values at once. An edit of the
 * text is parsed into the table, and an edit of a cell joins the table back into the text. Each
 * direction sets updating_ while it writes to the other widget, because that write sends a change
 * signal of its own.
 */
#include "DataLinkDlg.h"

#include "DbConnections.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
const QString STextLabel = QStringLiteral("Строка соединения:");
const QString SKeyColumn = QStringLiteral("Параметр");
const QString SValueColumn = QStringLiteral("Значение");
const QString SOk = QStringLiteral("OK");
} // namespace

TDataLinkForm::TDataLinkForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SDataLinkCaption);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(STextLabel, this));
    EditText = new QLineEdit(this);
    layout->addWidget(EditText);
    Pairs = new QTableWidget(0, 2, this);
    Pairs->setHorizontalHeaderLabels({SKeyColumn, SValueColumn});
    Pairs->horizontalHeader()->setStretchLastSection(true);
    Pairs->verticalHeader()->hide();
    layout->addWidget(Pairs);
    LabelError = new QLabel(this);
    LabelError->setWordWrap(true);
    layout->addWidget(LabelError);
    layout->addLayout(OkCancelRow(ButtonOK, ButtonCancel, SOk));
    resize(480, 320);
    connect(EditText, &QLineEdit::textChanged, this, [this] { TextChanged(); });
    connect(Pairs, &QTableWidget::itemChanged, this, [this] { PairChanged(); });
}

void TDataLinkForm::TextChanged()
{
    if (updating_)
        return;
    // Each setItem below sends itemChanged; without the flag PairChanged would rebuild the text
    // from a half-filled table.
    updating_ = true;
    try {
        // Parsing comes before any change to the table, so a refused text leaves the former rows
        // in place, disabled.
        const auto pairs = ParseConnectionString(EditText->text());
        Pairs->setRowCount(int(pairs.size()));
        for (int i = 0; i < int(pairs.size()); ++i) {
            Pairs->setItem(i, 0, new QTableWidgetItem(pairs[size_t(i)].first));
            Pairs->setItem(i, 1, new QTableWidgetItem(pairs[size_t(i)].second));
        }
        LabelError->clear();
        Pairs->setEnabled(true);
        ButtonOK->setEnabled(true);
    } catch (const std::exception& e) {
        LabelError->setText(QString::fromUtf8(e.what()));
        Pairs->setEnabled(false);
        ButtonOK->setEnabled(false);
    }
    updating_ = false;
}

void TDataLinkForm::PairChanged()
{
    if (updating_)
        return;
    std::vector<std::pair<QString, QString>> pairs;
    for (int i = 0; i < Pairs->rowCount(); ++i) {
        const QTableWidgetItem* key = Pairs->item(i, 0);
        const QTableWidgetItem* value = Pairs->item(i, 1);
        const QString k = key ? key->text().trimmed() : QString();
        // A row without a key is left out: keys "A", "" and "B" yield two pairs.
        if (!k.isEmpty())
            pairs.emplace_back(k, value ? value->text().trimmed() : QString());
    }
    updating_ = true;
    // The flag keeps TextChanged from refilling the table while a cell is being edited.
    EditText->setText(JoinConnectionString(pairs));
    updating_ = false;
}

bool EditConnectionStringDialog(QString& connectionString)
{
    TDataLinkForm form;
    form.EditText->setText(connectionString);
    // setText signals only a real change, so an empty string would otherwise go unparsed.
    form.TextChanged();
    if (form.ShowModal() != mrOk)
        return false;
    connectionString = form.EditText->text();
    return true;
}
