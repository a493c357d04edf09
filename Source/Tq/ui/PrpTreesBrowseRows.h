// Rows of the property inspector for a folder or a computer, each with its browse button.
#pragma once
#include "PrpTrees.h"

#include <QString>

#include <functional>

// Replacements for the folder and computer dialogs of the browse buttons (empty: the dialogs
// themselves). Each returns true with the chosen value when the user confirmed.
using TBrowseFolderFunc = std::function<bool(const QString& instruction, const QString& root, QString& directory)>;
using TBrowseComputerFunc = std::function<bool(const QString& instruction, QString& computer)>;
void SetPropertyBrowseFunctions(TBrowseFolderFunc folder, TBrowseComputerFunc computer);

class TPropertyFolderComputer : public TPropertyTextCustom {
public:
    using TPropertyTextCustom::TPropertyTextCustom;
    virtual void EditorChange() = 0;
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
};

class TPropertyFolder : public TPropertyFolderComputer {
public:
    explicit TPropertyFolder(TProperties* owner);
    QString Folder, Title, Root;
    QString AsString() const override { return Folder; }
    void EditorChange() override;
    // Runs the folder dialog; true when a folder was chosen.
    bool Browse();
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;
};

class TPropertyComputer : public TPropertyFolderComputer {
public:
    explicit TPropertyComputer(TProperties* owner);
    QString ComputerName, Title;
    QString AsString() const override { return ComputerName; }
    void EditorChange() override;
    bool Browse();
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;
};
