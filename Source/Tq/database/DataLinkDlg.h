// The connection-string dialog of the connection-string databases: the text as typed and its
// "key=value" pairs as the connection reads them, kept in step both ways. A text the parser
// refuses cannot be accepted.
#pragma once
#include "Forms.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

inline const QString SDataLinkCaption = QStringLiteral("Параметры соединения");

class TDataLinkForm : public TModalForm {
public:
    explicit TDataLinkForm(QWidget* owner = nullptr);
    QLineEdit* EditText;
    QTableWidget* Pairs;
    QLabel* LabelError;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;

    // The text was edited: the pairs follow, or the parser's complaint shows and OK is disabled.
    void TextChanged();
    // A pair was edited: the text is rebuilt from the pairs.
    void PairChanged();

private:
    bool updating_ = false;
};

// On OK the edited text goes into connectionString; on Cancel it stays as it was.
bool EditConnectionStringDialog(QString& connectionString);
