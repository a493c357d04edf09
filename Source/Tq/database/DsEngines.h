// Linked datasets per engine: tables, queries and stored procedures of the alias-style and
// connection-string databases, commands, and client datasets of the remote databases. Every
// instance is a TSqlDataSet: table names are quoted by the driver, parameter values are bound
// by name, and nothing stored in a document is pasted into SQL text.
#pragma once
#include "DbEngines.h"
#include "LinkedDs.h"
#include "Variants.h"

#include <vector>

class TSqlDataSet;
class TSqlConnection;
class TProperties;
class TProperty;

// Parameter directions of the data-access layer.
enum TParamType : int32_t { ptUnknown = 0, ptInput = 1, ptOutput = 2, ptInputOutput = 3, ptResult = 4 };

struct TLinkedParam {
    QString Name;
    int32_t DataType = 0; // a field-type code
    int32_t ParamType = ptUnknown;
    TVariant Value;
};

// The stored parameter list of a query or procedure.
class TLinkedParams {
public:
    // AdoForm: stored as "Parameters"/"Parameter_<i>" without directions; HasList false keeps
    // no list at all (commands).
    TLinkedParams(bool adoForm, bool noDirection, bool hasList = true)
        : AdoForm(adoForm), NoDirection(noDirection), HasList(hasList)
    {}
    const bool AdoForm;
    const bool NoDirection;
    const bool HasList;
    std::vector<TLinkedParam> Items;
    TTwinAnchor AutoObject;

    int Count() const { return HasList ? static_cast<int>(Items.size()) : 0; }
    TLinkedParam* Find(const QString& name);
    // The caption of the property-page group of parameter i.
    QString GroupCaption(int index) const;

    // One group per parameter: its name, data type and a value row of its type.
    void FillProperties(TProperties& properties);
    // True when the row was a parameter's (then applied).
    bool PropertyChanged(TProperty& row);
    void WriteProperties(TPropertyStream& stream) const;
    void ReadProperties(TPropertyStream& stream);
    void ReadOldStream(TStream& stream);
};

// The data-type name of a field-type code (the parameter page's list), the direction text.
QString ParamDataTypeName(int code);
QString ParamDirectionName(int code);
inline constexpr int ParamDataTypeCount = 49;
// A stored value in the form the Qt drivers bind; the date kind becomes a date-time.
QVariant ParamValueToQVariant(const TVariant& value);
// Converts an edited value by the parameter's data type; EConvertError when it has no such form.
// Answers false for types that take no edits (the parameter is left alone).
bool SetParamValueByType(TLinkedParam& param, const TVariant& value);

// --- Alias-style datasets ----------------------------------------------------------------------
class TLinkedBDEDataset : public TEngineSettingsOf<TLinkedBDEDataset, TLinkedDataset> {
public:
    static const TEngineSettings<TLinkedBDEDataset>& Settings();
    TLinkedBDEDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder, const TLinkedDatabaseItemClass& cls);
    bool AutoRefresh = false;
    bool CachedUpdates = false;
    void SetupDataset(TDataSet* dataSet) override;

protected:
    TSqlConnection* SqlConnection() const;
    TSqlDataSet* NewInstance(TComponent* owner) const;
};

class TLinkedBDETable : public TEngineSettingsOf<TLinkedBDETable, TLinkedBDEDataset> {
public:
    static const TEngineSettings<TLinkedBDETable>& Settings();
    TLinkedBDETable(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    QString TableName;
    bool Exclusive = false;
    bool ReadOnly = false;
    void SetupDataset(TDataSet* dataSet) override;
    void GetIndexName(TDataSet* dataSet, QString& name) override;
    void GetIndexNames(TDataSet* dataSet, QStringList& list) override;
    void SetIndex(TDataSet* dataSet, const QString& name) override;
    void SetMaster(TDataSet* dataSet, TDataSource* masterSource, const QString& masterFields,
                   const QString& indexFieldNames) override;
};

class TLinkedBDEQuery : public TEngineSettingsOf<TLinkedBDEQuery, TLinkedBDEDataset> {
public:
    static const TEngineSettings<TLinkedBDEQuery>& Settings();
    TLinkedBDEQuery(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    bool RequestLive = false;
    TLinkedParams Params{false, true};
    // Replaces the parameter list by the statement's ":name" parameters (no connection needed).
    void SetSQL(const QString& text) override;
    void SetupDataset(TDataSet* dataSet) override;
};

class TLinkedBDEStoredProc : public TEngineSettingsOf<TLinkedBDEStoredProc, TLinkedBDEDataset> {
public:
    static const TEngineSettings<TLinkedBDEStoredProc>& Settings();
    TLinkedBDEStoredProc(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    const QString& ProcedureName() const { return procedureName_; }
    // Cuts a ";n" version suffix; a new name (ignoring case) replaces the parameter list with
    // the server's, which needs the connection unless the document is being read.
    void SetProcedureName(const QString& name);
    TLinkedParams Params{false, false};
    void SetupDataset(TDataSet* dataSet) override;
    void ReadProperties(TPropertyStream& stream) override;
    void ReadOldStream(TStream& stream) override;

private:
    QString procedureName_;
    int reading_ = 0;
};

// --- Connection-string datasets ----------------------------------------------------------------
class TLinkedADOCustomDataset : public TEngineSettingsOf<TLinkedADOCustomDataset, TLinkedDataset> {
public:
    static const TEngineSettings<TLinkedADOCustomDataset>& Settings();
    TLinkedADOCustomDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                            const TLinkedDatabaseItemClass& cls);
    int32_t CacheSize() const { return cacheSize_; }
    void SetCacheSize(int32_t value) { cacheSize_ = value < 1 ? 1 : value; }
    bool ClientCursor = false;
    int32_t LockType = 0; // 0 unspecified, 1 read-only, 2 pessimistic, 3 optimistic, 4 batch optimistic
    int32_t MaxRecords = 0;
    void SetupDataset(TDataSet* dataSet) override;
    void Prepare(TDataSet* dataSet) override;

protected:
    TSqlConnection* SqlConnection() const;
    TSqlDataSet* NewInstance(TComponent* owner) const;

private:
    int32_t cacheSize_ = 1;
};

class TLinkedADODataset : public TEngineSettingsOf<TLinkedADODataset, TLinkedADOCustomDataset> {
public:
    static const TEngineSettings<TLinkedADODataset>& Settings();
    TLinkedADODataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    QString CommandText;
    int32_t CommandTimeout = 30;
    int32_t CommandType = 0; // 0 unknown, 1 text, 2 table, 3 stored procedure, 4 file, 5 table direct
    TLinkedParams Params{true, true, false};
    void SetupDataset(TDataSet* dataSet) override;
    void GetIndexNames(TDataSet* dataSet, QStringList& list) override;
    void SetIndex(TDataSet* dataSet, const QString& name) override;
};

class TLinkedADOTable : public TEngineSettingsOf<TLinkedADOTable, TLinkedADOCustomDataset> {
public:
    static const TEngineSettings<TLinkedADOTable>& Settings();
    TLinkedADOTable(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    QString TableName;
    bool ReadOnly = false;
    bool TableDirect = false;
    void SetupDataset(TDataSet* dataSet) override;
    void GetIndexNames(TDataSet* dataSet, QStringList& list) override;
    void SetIndex(TDataSet* dataSet, const QString& name) override;
    void SetMaster(TDataSet* dataSet, TDataSource* masterSource, const QString& masterFields,
                   const QString& indexFieldNames) override;
};

class TLinkedADOQuery : public TEngineSettingsOf<TLinkedADOQuery, TLinkedADOCustomDataset> {
public:
    static const TEngineSettings<TLinkedADOQuery>& Settings();
    TLinkedADOQuery(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    TLinkedParams Params{true, true};
    void SetSQL(const QString& text) override;
    void SetupDataset(TDataSet* dataSet) override;
};

class TLinkedADOStoredProc : public TEngineSettingsOf<TLinkedADOStoredProc, TLinkedADOCustomDataset> {
public:
    static const TEngineSettings<TLinkedADOStoredProc>& Settings();
    TLinkedADOStoredProc(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    const QString& ProcedureName() const { return procedureName_; }
    // A new name gets an empty parameter list.
    void SetProcedureName(const QString& name);
    TLinkedParams Params{true, false};
    void SetupDataset(TDataSet* dataSet) override;

private:
    QString procedureName_;
};

// --- Remote datasets ---------------------------------------------------------------------------
class TLinkedClientDataset : public TEngineSettingsOf<TLinkedClientDataset, TLinkedDataset> {
public:
    static const TEngineSettings<TLinkedClientDataset>& Settings();
    TLinkedClientDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder);
    QString ProviderName;
    QString CommandText;
};

const TLinkedDatabaseItemClass& LinkedBDEDatasetClass();
const TLinkedDatabaseItemClass& LinkedBDETableClass();
const TLinkedDatabaseItemClass& LinkedBDEQueryClass();
const TLinkedDatabaseItemClass& LinkedBDEStoredProcClass();
const TLinkedDatabaseItemClass& LinkedADOCustomDatasetClass();
const TLinkedDatabaseItemClass& LinkedADODatasetClass();
const TLinkedDatabaseItemClass& LinkedADOTableClass();
const TLinkedDatabaseItemClass& LinkedADOQueryClass();
const TLinkedDatabaseItemClass& LinkedADOStoredProcClass();
const TLinkedDatabaseItemClass& LinkedClientDatasetClass();

// Server-side parameters of a stored procedure (PostgreSQL functions; none elsewhere).
std::vector<TLinkedParam> FetchProcedureParams(TSqlConnection& connection, const QString& procedureName);
// The statement that runs a procedure with its input parameters bound by name.
QString ProcedureCallText(TSqlConnection& connection, const QString& procedureName,
                          const std::vector<TLinkedParam>& params);
