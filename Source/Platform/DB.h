// The data-access layer: fields with the platform's field-type codes (stored in documents, so
// their numbers never change), datasets that keep their rows in a client-side cache (navigation,
// bookmarks, locate, filters evaluated by us, master-detail ranges, editing), parameters, data
// sources and data links. The engine that fills and updates the cache is a descendant (SqlDb.h).
#pragma once
#include "Components.h"
#include "DBFilter.h"
#include "Variants.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

enum TFieldType : uint8_t {
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftBCD = 8,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,
    ftVarBytes = 13,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftParadoxOle = 19,
    ftDBaseOle = 20,
    ftTypedBinary = 21,
    ftCursor = 22,
    ftFixedChar = 23,
    ftWideString = 24,
    ftLargeint = 25,
    ftADT = 26,
    ftArray = 27,
    ftReference = 28,
    ftDataSet = 29,
    ftOraBlob = 30,
    ftOraClob = 31,
    ftVariant = 32,
    ftInterface = 33,
    ftIDispatch = 34,
    ftGuid = 35,
    ftTimeStamp = 36,
    ftFMTBcd = 37,
};

enum class TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
enum class TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter };
enum TAlignment : uint8_t { taLeftJustify = 0, taRightJustify = 1, taCenter = 2 };
enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = unsigned;
enum class TDataEvent : uint8_t {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
};

// The type has a fixed-size binary or text form that IsBlob answers true for.
bool IsBlobFieldType(TFieldType type);
bool IsNumericFieldType(TFieldType type);
bool IsIntegerFieldType(TFieldType type);
// Blob types whose bytes are text.
bool IsMemoFieldType(TFieldType type);
// Fixed-size text types (not blobs).
bool IsStringFieldType(TFieldType type);

class TDataSet;
class TDataSource;

struct TFieldDef {
    QString Name;
    TFieldType DataType = ftUnknown;
    // Exact decimals (ftFMTBcd): Size is the digits after the point, Precision all the digits
    // (0: as many as the server takes).
    int Size = 0;
    int Precision = 0;
    bool Required = false;
    bool ReadOnly = false;
    bool InPrimaryKey = false;
};

class TField : public TComponent {
public:
    TField(TDataSet* dataSet, const QString& fieldName, TFieldType type, TFieldKind kind = TFieldKind::fkData,
           int size = 0);
    ~TField() override;

    TDataSet* DataSet() const { return dataSet_; }
    const QString& FieldName() const { return fieldName_; }
    TFieldType DataType() const { return dataType_; }
    TFieldKind FieldKind() const { return kind_; }
    int Index() const;

    QString DisplayLabel;
    QString DisplayName() const { return DisplayLabel.isEmpty() ? fieldName_ : DisplayLabel; }
    int Size = 0;
    bool Required = false;
    bool ReadOnly = false;
    bool Visible = true;
    TAlignment Alignment = taLeftJustify;
    int DisplayWidth = 0;
    QString DefaultExpression;
    QString DisplayFormat;
    QString EditFormat;
    QString EditMask;
    QString Origin;
    bool InPrimaryKey = false;
    // A numeric value set outside MinValue..MaxValue raises EDatabaseError (both 0: no range).
    double MinValue = 0;
    double MaxValue = 0;
    // Significant digits of a float value's text (1 to 14; others: as many as it needs).
    // An exact decimal (ftFMTBcd) holds at most Precision digits, at most Size of them after
    // the point (Precision 0: any number). Its value is its text: '-' when negative, the
    // integer digits, then '.' and the fraction's when it has one, without leading or trailing
    // zeros or an exponent. A value with more digits than that is refused, never rounded.
    int Precision = 15;
    // What a blob holds: ftBlob, ftMemo, ftFmtMemo or ftGraphic (its data type at first).
    TFieldType BlobType = ftUnknown;
    // Lookup fields: KeyFields of this dataset looked up in LookupDataSet's LookupKeyFields,
    // answering its LookupResultField.
    TDataSet* LookupDataSet = nullptr;
    QString LookupKeyFields;
    QString LookupResultField;
    QString KeyFields;
    bool LookupCache = false;

    bool Calculated() const { return kind_ == TFieldKind::fkCalculated || kind_ == TFieldKind::fkInternalCalc; }
    bool Lookup() const { return kind_ == TFieldKind::fkLookup; }
    bool IsBlob() const { return IsBlobFieldType(dataType_); }
    bool AutoIncrement() const { return dataType_ == ftAutoInc; }
    bool CanModify() const;

    // The value of the active record (an invalid QVariant is null).
    QVariant Value() const;
    // Converts to the field's type; EDatabaseError when the value has no such form or the
    // dataset is not editing.
    void SetValue(const QVariant& value);
    TVariant AsVariant() const;
    void SetAsVariant(const TVariant& value);
    bool IsNull() const;
    void Clear() { SetValue(QVariant()); }

    QString AsString() const;
    void SetAsString(const QString& value);
    int32_t AsInteger() const;
    void SetAsInteger(int32_t value) { SetValue(QVariant(value)); }
    int64_t AsLargeInt() const;
    double AsFloat() const;
    void SetAsFloat(double value) { SetValue(QVariant(value)); }
    // A text field is true when its text starts with T or Y (either case), and stores "True" or
    // "False".
    bool AsBoolean() const;
    void SetAsBoolean(bool value);
    // Days since 30 December 1899 (the platform's date-time).
    double AsDateTime() const;
    void SetAsDateTime(double value);
    QString DisplayText() const;

    // The value converted to this field's storage form; EDatabaseError when impossible.
    QVariant Convert(const QVariant& value) const;

private:
    friend class TDataSet;
    // read(values, slot) on the values of the record read now (TDataSet::TRowValues, read
    // where they lie); none() when there is none.
    template <class Read, class None>
    auto readCurrent(Read read, None none) const;

    TDataSet* dataSet_;
    QString fieldName_;
    TFieldType dataType_;
    TFieldKind kind_;
    int slot_ = -1; // position in the record buffer
};

class TParam {
public:
    QString Name;
    TFieldType DataType = ftUnknown;
    QVariant Value;
    bool IsNull() const { return !Value.isValid() || Value.isNull(); }
    void Clear() { Value = QVariant(); }
};

class TParams {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    TParam& Items(int index);
    const TParam& Items(int index) const;
    TParam* FindParam(const QString& name);
    // EDatabaseError "Параметр '%s' не найден".
    TParam& ParamByName(const QString& name);
    TParam& Add(const QString& name);
    void Clear() { items_.clear(); }
    // Keeps the values of parameters whose names stay.
    void AssignNames(const QStringList& names);

private:
    std::vector<TParam> items_;
};

// A command text with ":name" placeholders, split into positional "?" text and the names in
// order. Quoted texts, quoted identifiers, comments and "::" casts are left alone.
struct TParsedSql {
    QString Text;
    QStringList Names;
};
TParsedSql ParseSqlParams(const QString& sql);

class TDataLink {
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const;
    bool Active() const;

protected:
    friend class TDataSource;
    virtual void ActiveChanged() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* /*field*/) {}
    virtual void EditingChanged() {}
    virtual void UpdateData() {}
    void DataEvent(TDataEvent event, TField* field, int info);

private:
    TDataSource* dataSource_ = nullptr;
};

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* owner = nullptr);
    ~TDataSource() override;

    TDataSet* DataSet() const { return dataSet_; }
    void SetDataSet(TDataSet* dataSet);
    bool Enabled = true;
    TDataSetState State() const;

    std::function<void(TDataSource*, TField*)> OnDataChange;
    std::function<void(TDataSource*)> OnStateChange;

    int LinkCount() const { return static_cast<int>(links_.size()); }

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent event, TField* field, int info);
    TDataSet* dataSet_ = nullptr;
    std::vector<TDataLink*> links_;
};

class TDataSet : public TComponent {
public:
    using TBookmark = QByteArray;
    using TDataSetEvent = std::function<void(TDataSet*)>;

    explicit TDataSet(TComponent* owner = nullptr);
    ~TDataSet() override;

    // --- State ---------------------------------------------------------------------------
    bool Active() const { return state_ != TDataSetState::dsInactive; }
    void SetActive(bool value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    TDataSetState State() const { return state_; }

    // --- Fields --------------------------------------------------------------------------
    // Field definitions as the engine reports them; UpdateFieldDefs asks it without opening.
    std::vector<TFieldDef> FieldDefs;
    void UpdateFieldDefs();
    // Makes a persistent field for every definition that has none yet (fields made before
    // opening stay across Close and Open; others are made on opening and freed on closing).
    void CreateFields();
    // A calculated or lookup field added before opening.
    TField* AddField(const QString& name, TFieldType type, TFieldKind kind, int size = 0);
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField* Fields(int index) const;
    TField* FindField(const QString& name) const;
    // EDatabaseError "Поле '%s' не найдено".
    TField* FieldByName(const QString& name) const;
    void GetFieldNames(QStringList& list) const;
    bool AutoCalcFields = true;

    // --- Navigation ----------------------------------------------------------------------
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    int MoveBy(int distance);
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    bool IsEmpty() const { return view_.empty() && state_ != TDataSetState::dsInsert; }
    // Reads every row not yet fetched first.
    int RecordCount() const;
    // 1-based position in the visible rows; -1 when there is none.
    int RecNo() const;
    void SetRecNo(int value);
    bool IsSequenced() const { return true; }

    // --- Bookmarks: eight bytes naming a cached row, valid while the dataset stays open ------
    TBookmark GetBookmark() const;
    // EDatabaseError "Запись не найдена" for a bookmark of no visible row.
    void GotoBookmark(const TBookmark& bookmark);
    bool BookmarkValid(const TBookmark& bookmark) const;
    int CompareBookmarks(const TBookmark& a, const TBookmark& b) const;

    // --- Searching -----------------------------------------------------------------------
    // KeyFields "A;B" with a value, or an array of values, one per field.
    bool Locate(const QString& keyFields, const TVariant& keyValues, TLocateOptions options);
    bool Locate(const QString& keyFields, const std::vector<QVariant>& keyValues, TLocateOptions options);
    // The result fields' value(s) of the first matching record, without moving; Null when none.
    QVariant Lookup(const QString& keyFields, const std::vector<QVariant>& keyValues, const QString& resultFields);

    // --- Filtering (evaluated by TFilterExpression over the cache) -------------------------
    const QString& Filter() const { return filter_; }
    void SetFilter(const QString& text);
    bool Filtered() const { return filtered_; }
    void SetFiltered(bool value);
    TFilterOptions FilterOptions() const { return filterOptions_; }
    void SetFilterOptions(TFilterOptions options);
    std::function<void(TDataSet*, bool& accept)> OnFilterRecord;

    // --- Master-detail: rows whose DetailFields equal the master's MasterFields -----------
    TDataSource* MasterSource() const { return masterSource_; }
    void SetMasterSource(TDataSource* source);
    QString MasterFields;
    // Fields of this dataset matched with MasterFields (the index field names of tables).
    QString DetailFields;

    // --- Editing -------------------------------------------------------------------------
    virtual bool CanModify() const;
    // What Edit, Insert and Delete say when CanModify refuses.
    virtual QString ReadOnlyMessage() const;
    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    void CheckBrowseMode();
    // A field of the record being edited or inserted was set (since Edit, or since the new
    // record's OnNewRecord).
    bool Modified() const { return modified_; }
    // EDatabaseError "Набор данных не в режиме редактирования или вставки" outside edit/insert.
    void ClearFields();
    // Reads the rows again, keeping the current row when it still exists.
    void Refresh();
    // Computes the calculated and lookup values of the cached rows again (and of a record being
    // edited or inserted, whose data values stay), without reading the rows; then a data-set
    // change notice. For lookup datasets that were replaced or requeried. Nothing while closed.
    void RecalculateFields();

    void DisableControls() { ++disableCount_; }
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    TDataSetEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforePost, AfterPost, BeforeDelete, AfterDelete,
        BeforeInsert, AfterInsert, BeforeEdit, AfterEdit, BeforeCancel, AfterCancel, AfterScroll, OnCalcFields,
        OnNewRecord;

    // The row a field reads (the edit buffer while editing); empty when there is none.
    bool HasActiveRecord() const { return activeRecord() != nullptr; }

protected:
    // A fetched value in its own type, as an engine's reader hands it over: numbers and the
    // UTF-8 text of a block take no allocation of their own and become a QVariant only when
    // read as one. Text points into its block's bytes, Other into its block's values.
    enum class TCellKind : uint8_t { Null, Int, LongLong, ULongLong, Double, Bool, Utf8, Other };
    struct TCell {
        union {
            int64_t Int; // ULongLong too, as its two's complement
            double Real;
            const char* Text;
            const QVariant* Other;
            size_t Offset; // while the block fills: where its text or value is
        };
        uint32_t Length;
        TCellKind Kind;
        QVariant ToVariant() const;
    };
    // Rows an engine still holds, each value read where it lies whenever it is asked for: a
    // cached row of them costs no cell. Only nulls, numbers, flags and texts are lent.
    class TLentRows {
    public:
        virtual ~TLentRows() = default;
        // A value of one of its rows by the dataset's slot (null for a slot no column fills).
        virtual TCell Cell(size_t row, size_t slot) const = 0;
    };
    // The values of a cached row: its own array, or a run of a block of fetched rows the dataset
    // keeps (a row read from the engine costs no allocation of its own), as QVariants or cells,
    // or a row the engine lends. A row of cells or a lent one is read value by value (Get, Cell)
    // as it stands; it becomes an array of QVariants of its own the first time a value is taken
    // by reference. Copies own their values.
    class TRowValues {
    public:
        TRowValues() = default;
        TRowValues(QVariant* block, size_t size) : data_(block), size_(uint32_t(size)) {}
        TRowValues(const TCell* cells, size_t size) : source_(cells), size_(uint32_t(size)), from_(TFrom::Cells) {}
        TRowValues(const TLentRows* lent, size_t row, size_t size)
            : source_(lent), size_(uint32_t(size)), lentRow_(uint32_t(row)), from_(TFrom::Lent)
        {}
        TRowValues(const TRowValues& other) { assignCopy(other); }
        TRowValues(TRowValues&& other) noexcept { take(other); }
        TRowValues& operator=(const TRowValues& other);
        TRowValues& operator=(TRowValues&& other) noexcept;
        // Takes the values over (in place when the sizes match).
        TRowValues& operator=(std::vector<QVariant>&& values);
        ~TRowValues() { release(); }

        size_t size() const { return size_; }
        QVariant& operator[](size_t i)
        {
            if (from_ != TFrom::Values)
                materialize();
            return data_[i];
        }
        const QVariant& operator[](size_t i) const
        {
            if (from_ != TFrom::Values)
                materialize();
            return data_[i];
        }
        // The value, without making the row's array.
        QVariant Get(size_t i) const
        {
            switch (from_) {
            case TFrom::Cells: return static_cast<const TCell*>(source_)[i].ToVariant();
            case TFrom::Lent: return static_cast<const TLentRows*>(source_)->Cell(lentRow_, i).ToVariant();
            case TFrom::Values: break;
            }
            return data_[i];
        }
        // The cell of a row of cells or a lent one; none for a row of QVariants.
        std::optional<TCell> Cell(size_t i) const
        {
            switch (from_) {
            case TFrom::Cells: return static_cast<const TCell*>(source_)[i];
            case TFrom::Lent: return static_cast<const TLentRows*>(source_)->Cell(lentRow_, i);
            case TFrom::Values: break;
            }
            return std::nullopt;
        }
        void resize(size_t size);
        std::vector<QVariant> ToVector() const;

    private:
        enum class TFrom : uint8_t { Values, Cells, Lent };
        // Inline: a cache of 10^5 rows moves and drops each record as it grows and goes.
        void release() noexcept
        {
            if (owned_)
                delete[] data_;
            data_ = nullptr;
            source_ = nullptr;
            size_ = 0;
            lentRow_ = 0;
            owned_ = false;
            from_ = TFrom::Values;
        }
        void take(TRowValues& other) noexcept
        {
            data_ = std::exchange(other.data_, nullptr);
            source_ = std::exchange(other.source_, nullptr);
            size_ = std::exchange(other.size_, 0);
            lentRow_ = std::exchange(other.lentRow_, 0);
            owned_ = std::exchange(other.owned_, false);
            from_ = std::exchange(other.from_, TFrom::Values);
        }
        void assignCopy(const TRowValues& other);
        // The row's cells become its own QVariants (const: reading by reference needs them).
        void materialize() const;
        mutable QVariant* data_ = nullptr;
        mutable const void* source_ = nullptr; // the row's cells, or the rows that lend it
        // 32 bits each: a record stays 40 bytes with a lent row's place in it.
        uint32_t size_ = 0;
        uint32_t lentRow_ = 0;
        mutable bool owned_ = false;
        mutable TFrom from_ = TFrom::Values;
    };
    struct TRecord {
        uint64_t Id = 0;
        TRowValues Values; // one per field slot
    };
    // Rows an engine hands over: Count rows one after another, Width values each, as QVariants
    // in Values or, where the dataset asked for them (WantCells) and the engine can, as cells
    // (with the block's bytes and other values) in Cells.
    struct TFetchedRows {
        size_t Width = 0;
        size_t Count = 0;
        std::vector<QVariant> Values;
        bool WantCells = false;
        std::vector<TCell> Cells;
        std::vector<char> Text;
        std::vector<QVariant> Others;
        // What the engine's own texts live in, held with the block: with it, every text of the
        // rows is lent (SetBorrowedUtf8), none copied.
        std::shared_ptr<const void> Lender;
        // Or the rows are lent whole: Count rows of Lent from its row LentFirst on, no cells.
        std::shared_ptr<const TLentRows> Lent;
        size_t LentFirst = 0;
        // A row's cells, null until set: each value is written where it stays.
        TCell* AddRow(size_t width)
        {
            Cells.resize(Cells.size() + width, TCell{{0}, 0, TCellKind::Null});
            return Cells.data() + Cells.size() - width;
        }
        static void SetNumber(TCell& c, TCellKind kind, int64_t value)
        {
            c.Int = value;
            c.Kind = kind;
        }
        static void SetDouble(TCell& c, double value)
        {
            c.Real = value;
            c.Kind = TCellKind::Double;
        }
        // Bytes past a cell's length go as a QVariant of their own.
        void SetUtf8(TCell& c, const char* text, size_t length);
        // A text that stays where it lies, in what Lender holds.
        static void SetBorrowedUtf8(TCell& c, const char* text, uint32_t length)
        {
            c.Text = text;
            c.Length = length;
            c.Kind = TCellKind::Utf8;
        }
        void SetOther(TCell& c, QVariant&& value);
    };

    // The engine: field definitions and rows (values in FieldDefs order). Columns past the
    // definitions are the engine's own: no field shows them, they ride at the end of each
    // record's values (past the field slots) into InternalPost and InternalDelete.
    virtual void InternalInitFieldDefs(std::vector<TFieldDef>& defs) = 0;
    // All rows at once, for engines without a cursor of their own (the default cursor below
    // serves them from it).
    virtual void InternalFetch(const std::vector<TFieldDef>& defs, std::vector<std::vector<QVariant>>& rows);
    // The cursor the rows come from as they are needed: opened on opening and refreshing (a
    // new one replaces the open one only when it opens), read in chunks, dropped on closing
    // and once it is exhausted or failed. InternalFetchRows appends
    // up to count rows, each of rows.Width (at least slotCount) values with column c at
    // columnSlots[c] (none where it is -1), and answers whether rows may remain.
    virtual void InternalOpenRows(const std::vector<TFieldDef>& defs);
    virtual bool InternalFetchRows(size_t count, const std::vector<int>& columnSlots, size_t slotCount,
                                   TFetchedRows& rows);
    virtual void InternalCloseRows();
    // Applies a posted row; fills generated values (keys, defaults) into Values. OldValues is
    // empty for an insert.
    virtual void InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                              std::vector<QVariant>& values);
    virtual void InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values);
    // A row enters Edit: the engine may lock it and hand back the values it holds now, which
    // the row and the edit then start from. InternalCancel ends an edit that was not posted.
    virtual void InternalEdit(const std::vector<TField*>& /*fields*/, std::vector<QVariant>& /*values*/) {}
    virtual void InternalCancel() {}
    virtual void InternalClose() {}
    // Changes the engine holds back (cached updates), in the order they were made, which a
    // re-read lays over the rows it reads: an insert has no old values, a delete's Values are
    // the row it deletes.
    struct THeldChange {
        bool Delete = false;
        std::vector<QVariant> OldValues;
        std::vector<QVariant> Values;
    };
    virtual std::vector<THeldChange> InternalHeldChanges() const { return {}; }
    void CheckActive() const;
    void CheckInactive() const;
    void Notification(TComponent* component, TOperation operation) override;
    void DataEvent(TDataEvent event, TField* field = nullptr, int info = 0);

public:
    // --- Rows are read from the engine as navigation, searching or a grid needs them ---------
    // Rows remain that the engine has not handed over yet.
    bool RowsPending() const { return rowsPending_; }
    // Reads up to count more rows; answers whether any came.
    bool FetchRows(int count);

    // --- Rows as a grid shows them: the visible rows with a row being inserted in its place --
    // The rows fetched so far (with the inserted one).
    int DisplayRowCount() const;
    // The display row of the cursor (the inserted row while inserting); -1 when there is none.
    int ActiveDisplayRow() const;
    // Moves the cursor to a display row (leaving an insert first); false when out of range.
    bool GotoDisplayRow(int row);
    // While it lives, fields read the given display row (the edit buffer for the row being
    // edited or inserted) without moving the cursor or raising data events.
    class TReadRowScope {
    public:
        TReadRowScope(const TDataSet& dataSet, int row);
        ~TReadRowScope();
        TReadRowScope(const TReadRowScope&) = delete;
        TReadRowScope& operator=(const TReadRowScope&) = delete;
        bool Valid() const { return valid_; }

    private:
        TDataSet& dataSet_;
        const TRecord* saved_;
        bool valid_ = false;
    };

private:
    friend class TField;
    friend class TDataSource;
    class TMasterLink;

    const TRecord* activeRecord() const;
    TRecord* activeRecord();
    void rebuildView(std::optional<uint64_t> keepId);
    // Binds the engine's columns to field slots and opens its cursor; the cache starts empty.
    void openRows(const std::vector<TFieldDef>& defs);
    void closeRows();
    bool fetchMore(size_t count);
    // Fetches until that many rows are visible or none remain.
    void ensureVisible(size_t count);
    void fetchAll();
    void layHeldChanges();
    bool recordVisible(const TRecord& rec);
    void calculate(TRecord& rec);
    void calculateAll();
    void setState(TDataSetState state);
    void checkEditing() const;
    int slotOf(const QString& name) const;
    void masterChanged();
    std::vector<TField*> fieldList(const QString& names) const;
    std::optional<size_t> findRecord(const std::vector<TField*>& keys, const std::vector<QVariant>& values,
                                     TLocateOptions options);
    void doAfterScroll();
    int viewIndexOf(uint64_t id) const;
    void compileFilter();
    // Recompiles the filter and rebuilds the visible rows; a failure puts the previous setting
    // back through restore and raises.
    void refilter(const std::function<void()>& restore);

    TDataSetState state_ = TDataSetState::dsInactive;
    std::vector<TField*> fields_;
    std::vector<TRecord> rows_;
    std::vector<size_t> view_; // indexes into rows_ of the visible rows, in order
    int cur_ = -1;             // index into view_
    bool bof_ = true, eof_ = true;
    uint64_t nextId_ = 1;
    TRecord editBuffer_;
    int insertAt_ = -1; // view position of a row being inserted
    const TRecord* readOverride_ = nullptr;
    TRecord* calcRecord_ = nullptr;
    QString filter_;
    bool filtered_ = false;
    TFilterOptions filterOptions_ = 0;
    std::unique_ptr<TFilterExpression> filterExpr_;
    TDataSource* masterSource_ = nullptr;
    std::unique_ptr<TMasterLink> masterLink_;
    std::vector<TDataSource*> sources_;
    int disableCount_ = 0;
    bool pendingChange_ = false;
    bool modified_ = false;
    bool rowsPending_ = false;
    bool fetching_ = false;
    bool hasCalculated_ = false;                  // calculated or lookup fields to compute per row
    std::vector<int> slotOfColumn_;               // engine column -> field slot (-1: no field)
    std::vector<std::vector<QVariant>> buffered_; // rows of InternalFetch not handed over yet
    // The blocks of fetched rows the cached records' values live in, dropped with the records.
    std::vector<std::vector<QVariant>> blocks_;
    struct TCellBlock {
        std::vector<TCell> Cells;
        std::vector<char> Text;
        std::vector<QVariant> Others;
        std::shared_ptr<const void> Lender;
    };
    std::vector<std::unique_ptr<TCellBlock>> cellBlocks_;
    std::vector<std::shared_ptr<const TLentRows>> lentRows_; // what the lent rows are read from
    void clearRows();
};

// Splits "A;B;C" into trimmed, non-empty names.
QStringList SplitFieldNames(const QString& names);
