// Desktop tables as datasets: dBASE files (".dbf", with ".dbt" memo files) read and written
// through shapelib's DBF functions, Paradox files (".db") read through pxlib and written in
// place (a delete rewrites the table with pxlib). A table's file is opened for each read or
// write and closed after it, under an advisory lock other programs see (shared to read,
// exclusive to write, the header read again under it), so that other programs see every post
// at once and two writers never write from two versions of the table.
#pragma once
#include "DB.h"

class TDesktopTable : public TDataSet {
public:
    explicit TDesktopTable(TComponent* owner = nullptr);
    ~TDesktopTable() override;
    // The table's file: a dBASE or Paradox table by its extension.
    QString FileName;
    bool ReadOnly = false;
    bool IsParadox() const;
    bool CanModify() const override;
    // Why a table that is not ReadOnly still takes no edits (an unknown code page, a keyed
    // Paradox table); empty when it takes them.
    QString ReadOnlyReason() const { return readOnlyReason_; }
    QString ReadOnlyMessage() const override;

protected:
    void InternalInitFieldDefs(std::vector<TFieldDef>& defs) override;
    void InternalFetch(const std::vector<TFieldDef>& defs, std::vector<std::vector<QVariant>>& rows) override;
    void InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                      std::vector<QVariant>& values) override;
    void InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values) override;

private:
    QString readOnlyReason_;
    void postDbf(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                 std::vector<QVariant>& values);
    void postParadox(const std::vector<TField*>& fields, const std::vector<QVariant>* oldValues,
                     std::vector<QVariant>* values);
};
