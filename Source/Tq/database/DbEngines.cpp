#include "DbEngines.h"

#include "AnsiCodePage.h"
#include "Application.h"
#include "BrDatasets.h"
#include "DataLinkDlg.h"
#include "DbEngineAuto.h"
#include "DbInt.h"
#include "DbLogin.h"
#include "DsEngines.h"
#include "GenUtils.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "StrmUtls.h"

#include <QSqlQuery>
#include <atomic>
#include <set>

namespace {
const QString SLoginRefused = QStringLiteral("Невозможно присоединиться к базе данных '%1'");
const QString STables = QStringLiteral("Таблицы");
const QString SSystemTables = QStringLiteral("Системные таблицы");
const QString SProcedures = QStringLiteral("Хранимые процедуры");
const QString SSystemProcedures = QStringLiteral("Системные процедуры");
const QString SParamsGroup = QStringLiteral("Параметры");
const QString SAliasRow = QStringLiteral("Альяс");
const QString SDirectoryRow = QStringLiteral("Каталог локальной базы");
const QString SDirectoryTitle = QStringLiteral("Выберите каталог локальной базы");
const QString SDriverRow = QStringLiteral("Драйвер");
const QString SAllParamsRow = QStringLiteral("Все параметры");
const QString SADOGroup = QStringLiteral("Параметры ADO");
const QString SConnectionStringRow = QStringLiteral("Параметры соединения");
const QString SEditButton = QStringLiteral("Изменить...");
const QString SComputerRow = QStringLiteral("Имя компьютера");
const QString SComputerTitle = QStringLiteral("Выберите компьютер с базой данных");
const QString SServerNameRow = QStringLiteral("Имя сервера");
const QString STimeoutRow = QStringLiteral("Интернет-таймаут");
const QString SServerGroup = QStringLiteral("Сервер");
const QString SServerRow = QStringLiteral("Имя");
const QString SGuidRow = QStringLiteral("GUID");
const QString SBrokerRow = QStringLiteral("Имя брокера");
const QString SHostRow = QStringLiteral("Имя хоста");
const QString SHostTitle = QStringLiteral("Выберите имя компьютера с базой данных");
const QString SAddressRow = QStringLiteral("Адрес хоста");
const QString SPortRow = QStringLiteral("Номер порта");
const QString SInterceptRow = QStringLiteral("GUID монитора");
const QString SURLRow = QStringLiteral("URL");
const QString SUserRow = QStringLiteral("Имя пользователя");
const QString SPasswordRow = QStringLiteral("Пароль");
const QString SProxyRow = QStringLiteral("Прокси");
const QString SProxyByPassRow = QStringLiteral("Пропускать прокси");
const QString SAgentRow = QStringLiteral("Агент");

// The item-selection dialog in the selector's terms: every chosen name comes from the current tab.
bool dialogSelector(const std::vector<TDatabaseItemsTab>& tabs, std::vector<std::pair<int, QString>>& chosen)
{
    std::vector<std::unique_ptr<TDatabaseItems>> kinds;
    for (const TDatabaseItemsTab& tab : tabs)
        kinds.push_back(std::make_unique<TDatabaseItems>(tab.Caption, tab.ImageIndex, &tab.Names));
    int kindIndex = -1;
    QStringList selected;
    if (!SelectDatabaseItems(std::move(kinds), kindIndex, selected))
        return false;
    chosen.clear();
    for (const QString& name : selected)
        chosen.emplace_back(kindIndex, name);
    return true;
}

struct UiHooks {
    TDatabaseItemsSelector selector = dialogSelector;
    TDatabaseLoginDialog login = DatabaseLoginDialog;
};
UiHooks& hooks()
{
    static UiHooks h;
    return h;
}

// Process-wide numbering of the alias-style databases' internal names.
std::atomic<int> bdeCounter{0};
std::set<QString>& usedInternalNames()
{
    static std::set<QString> s;
    return s;
}

QStringList sorted(QStringList l)
{
    l.sort(Qt::CaseInsensitive);
    return l;
}

QStringList minus(const QStringList& all, const QStringList& some)
{
    QStringList out;
    for (const QString& s : all)
        if (!some.contains(s))
            out << s;
    return out;
}

// Shows the tabs through the installed selector; the chosen names, or none on cancel.
std::optional<std::vector<std::pair<int, QString>>> selectItems(const std::vector<TDatabaseItemsTab>& tabs)
{
    std::vector<std::pair<int, QString>> chosen;
    if (!hooks().selector(tabs, chosen))
        return std::nullopt;
    return chosen;
}

QString afterFirstDot(const QString& name)
{
    const int dot = int(name.indexOf(u'.'));
    return dot < 0 ? name : name.mid(dot + 1);
}

QString beforeFirstDot(const QString& name)
{
    const int dot = int(name.indexOf(u'.'));
    return dot < 0 ? name : name.left(dot);
}

// Connects, offers the tabs and adds the chosen names to folder: tabs above 1 hold procedures,
// the others tables, whose display name is made from tableName(name). The new tables take their
// browser items from one instance. A failure is shown; what was added before it stays.
template <class Proc, class Table, class Db, class Tabs, class TableName>
bool addChosenItems(Db* db, TLinkedDatabaseFolder* folder, Tabs tabs, TableName tableName)
{
    bool added = false;
    try {
        db->Connect();
        const auto chosen = selectItems(tabs());
        if (!chosen)
            return false;
        for (const auto& [tab, name] : *chosen) {
            added = true;
            if (tab > 1) {
                auto* proc = new Proc(db, folder);
                proc->Name = DatabaseItemDisplayName(afterFirstDot(name));
                proc->SetProcedureName(name);
            } else {
                auto* table = new Table(db, folder);
                table->Name = DatabaseItemDisplayName(tableName(name));
                table->TableName = name;
                std::unique_ptr<TDataSet> inst(table->OpenLinkedDataSet(nullptr, false));
                FillFromDataSet(table->BrowserItems(), inst.get());
            }
        }
    } catch (...) {
        Application::HandleException();
    }
    return added;
}

// Reads the item of a remote database's web password, falling back to the older plain text.
QString readWebPassword(TPropertyStream& s)
{
    if (s.ItemExists(QStringLiteral("PasswordHash")))
        return FromAnsi(UnscramblePassword(ToAnsi(s.ReadString(QStringLiteral("PasswordHash"), QString()))));
    return s.ReadString(QStringLiteral("Password"), QString());
}

TIds rowId(TEngineRow row) { return {EngineRowId(row)}; }
// A row of a numbered group: the group's identifier, the index, and 1 to tell it from the group.
TIds lineId(TEngineRow group, int index) { return {EngineRowId(group), index, 1}; }
bool isLine(const TProperty& row, TEngineRow group) { return row.Ids[0] == EngineRowId(group) && row.Ids[2] == 1; }

template <class T>
TLinkedDatabaseClass makeClass(const char* name, const TLinkedDatabaseClass* parent, int image, const char* shortCap,
                               const QString& longCap, bool canAdd, const TLinkedDatabaseItemClass* query)
{
    TLinkedDatabaseClass c;
    c.ClassName = QString::fromLatin1(name);
    c.Parent = parent;
    if constexpr (!std::is_abstract_v<T> && std::is_constructible_v<T, TDatabaseInterface*>)
        c.Create = [](TDatabaseInterface* doc) -> TLinkedDatabase* { return new T(doc); };
    c.ImageIndex = image;
    c.ShortCaption = QString::fromLatin1(shortCap);
    c.LongCaption = longCap;
    c.CanAddItems = canAdd;
    c.QueryClass = query;
    c.CreateTwin = GetEngineDatabaseTwin;
    return c;
}
} // namespace

TProperties& AddEngineGroup(TProperties& properties, const QString& caption, TEngineRow group)
{
    return *properties.AddGroup(caption, rowId(group))->Properties();
}

void AddEngineComboRow(TProperties& rows, const QString& caption, const QString& text,
                       std::function<QStringList()> items, TEngineRow row)
{
    rows.AddTextComboUser(
        caption, text,
        [items = std::move(items)](TPropertyTextComboUser*, QStringList& list) {
            try {
                list = items();
            } catch (const std::exception&) {
                list.clear();
            }
        },
        rowId(row));
}

void SetDatabaseItemsSelector(TDatabaseItemsSelector selector)
{
    hooks().selector = selector ? std::move(selector) : TDatabaseItemsSelector(dialogSelector);
}

void SetDatabaseLoginDialog(TDatabaseLoginDialog dialog)
{
    hooks().login = dialog ? std::move(dialog) : TDatabaseLoginDialog(DatabaseLoginDialog);
}

QString JoinParams(const QStringList& strings) { return strings.join(u';'); }

void SplitParams(QStringList& strings, const QString& text)
{
    strings.clear();
    if (text.isEmpty())
        return;
    QString line;
    int quotes = 0;
    for (QChar c : text) {
        if (c == u'"')
            ++quotes;
        if (c == u';' && quotes % 2 == 0) {
            strings << line;
            line.clear();
        } else
            line += c;
    }
    strings << line;
}

QString DatabaseItemDisplayName(const QString& name)
{
    const QString upper = name.toUpper();
    bool changed = false, unchanged = false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (!name[i].isLetter())
            continue;
        if (name[i] == upper[i])
            unchanged = true;
        else
            changed = true;
    }
    if (changed && unchanged)
        return name;
    if (name.isEmpty())
        return name;
    return name.left(1).toUpper() + name.mid(1).toLower();
}

// --- Alias-style database ----------------------------------------------------------------------

TLinkedBDEDatabase::TLinkedBDEDatabase(TDatabaseInterface* document)
    : TLinkedEngineDatabase(document, LinkedBDEDatabaseClass())
{
    auto conn = std::make_unique<TAliasDatabase>();
    // The next free number; a name still in use is skipped.
    QString internal;
    do {
        internal = QStringLiteral("_BDE_DATABASE_NO_%1_").arg(++bdeCounter);
    } while (usedInternalNames().count(internal));
    usedInternalNames().insert(internal);
    conn->InternalName = internal;
    conn->OnLogin = [this](TSqlConnection*, QString& user, QString& password) {
        return BDEDatabaseLogin(user, password);
    };
    SetConnection(std::move(conn));
}

void TLinkedBDEDatabase::SetAliasName(const QString& value)
{
    ChangeKeepingState(value == BDE()->AliasName, [&] { BDE()->AliasName = value; });
}

void TLinkedBDEDatabase::SetDirectory(const QString& path)
{
    ChangeKeepingState(path == Directory(), [&] {
        QStringList params = BDE()->Params;
        bool found = false;
        for (QString& line : params)
            if (line.section(u'=', 0, 0).trimmed().compare(QLatin1String("PATH"), Qt::CaseInsensitive) == 0) {
                line = QStringLiteral("PATH=") + path;
                found = true;
            }
        if (!found)
            params << QStringLiteral("PATH=") + path;
        BDE()->Params = params;
    });
}

void TLinkedBDEDatabase::SetDriverName(const QString& value)
{
    ChangeKeepingState(value == BDE()->EngineDriver, [&] { BDE()->EngineDriver = value; });
}

void TLinkedBDEDatabase::SetParams(const QStringList& lines)
{
    ChangeKeepingState(lines == BDE()->Params, [&] { BDE()->Params = lines; });
}

void TLinkedBDEDatabase::SetParamsText(const QString& text)
{
    const bool was = GetConnected();
    Disconnect();
    SplitParams(BDE()->Params, text);
    if (was)
        Reconnect();
}

void TLinkedBDEDatabase::SetParamValue(int index, const QString& value)
{
    QStringList& params = BDE()->Params;
    if (index < 0 || index >= params.size())
        return;
    const int eq = int(params[index].indexOf(u'='));
    const QString name = eq < 0 ? params[index] : params[index].left(eq);
    params[index] = name + u'=' + value;
}

bool TLinkedBDEDatabase::BDEDatabaseLogin(QString& userName, QString& password)
{
    if (userName.isEmpty())
        userName = ParamValue(BDE()->Params, QStringLiteral("USER NAME"));
    bool handled = false;
    if (TDatabaseInterface* doc = Interface(); doc && doc->Owner())
        doc->Owner()->Login(Name(), userName, handled, password);
    if (!handled)
        handled = hooks().login(Name(), userName, password);
    if (!handled)
        throw EDatabaseError(SLoginRefused.arg(Name()));
    return true;
}

void TLinkedBDEDatabase::ConnectionFailed(QString& errorText) { errorText.replace(BDE()->InternalName, Name()); }

QStringList TLinkedBDEDatabase::GetTableNames(bool systemTables)
{
    try {
        if (!GetConnected())
            return {};
        return BDE()->GetTableNames(systemTables);
    } catch (const std::exception&) {
        return {};
    }
}

QStringList TLinkedBDEDatabase::GetStoredProcNames(bool systemProcs)
{
    Connect();
    try {
        return BDE()->GetStoredProcNames(systemProcs);
    } catch (const std::exception&) {
        return {};
    }
}

bool TLinkedBDEDatabase::AddItems(TLinkedDatabaseFolder* folder)
{
    return addChosenItems<TLinkedBDEStoredProc, TLinkedBDETable>(
        this, folder,
        [this] {
            const QStringList userTables = sorted(GetTableNames(false));
            const QStringList userProcs = sorted(GetStoredProcNames(false));
            return std::vector<TDatabaseItemsTab>{
                {STables, 427, userTables},
                {SSystemTables, 427, sorted(minus(GetTableNames(true), userTables))},
                {SProcedures, 428, userProcs},
                {SSystemProcedures, 428, sorted(minus(GetStoredProcNames(true), userProcs))}};
        },
        [this](const QString& name) { return BDE()->IsSqlBased() ? afterFirstDot(name) : beforeFirstDot(name); });
}

void TLinkedBDEDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("AliasName"), AliasName(), QString());
    s.WriteString(QStringLiteral("Directory"), Directory(), QString());
    s.WriteString(QStringLiteral("DriverName"), DriverName(), QString());
    const QStringList params = Params();
    s.WriteStrings(QStringLiteral("Params"), &params);
}

void TLinkedBDEDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDatabase::ReadProperties(s);
    SetAliasName(s.ReadString(QStringLiteral("AliasName"), QString()));
    const QString dir = s.ReadString(QStringLiteral("Directory"), QString());
    SetDriverName(s.ReadString(QStringLiteral("DriverName"), QString()));
    QStringList params;
    s.ReadStrings(QStringLiteral("Params"), &params);
    SetParams(params);
    if (!dir.isEmpty())
        SetDirectory(dir);
}

void TLinkedBDEDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDatabase::ReadOldStream(stream);
    SetAliasName(ReadStreamString(stream));
    const QString dir = ReadStreamString(stream);
    SetDriverName(ReadStreamString(stream));
    QStringList params;
    ReadStreamStrings(stream, &params);
    SetParams(params);
    if (!dir.isEmpty())
        SetDirectory(dir);
}

void TLinkedBDEDatabase::FillProperties(TProperties& properties)
{
    TLinkedDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, QStringLiteral("BDE"), erBDEGroup);
    AddEngineComboRow(
        rows, SAliasRow, AliasName(), [] { return GetAliasNames(); }, erAlias);
    rows.AddFolder(SDirectoryRow, Directory(), QString(), SDirectoryTitle, rowId(erDirectory));
    AddEngineComboRow(
        rows, SDriverRow, DriverName(), [] { return GetDriverNames(); }, erDriver);
    rows.AddText(SAllParamsRow, GetParamsText(), rowId(erParamsText));
    const QStringList params = Params();
    if (params.isEmpty())
        return;
    TProperties& lines = AddEngineGroup(properties, SParamsGroup, erParamsGroup);
    for (int i = 0; i < params.size(); ++i) {
        const int eq = int(params[i].indexOf(u'='));
        lines.AddText(eq < 0 ? params[i] : params[i].left(eq), eq < 0 ? QString() : params[i].mid(eq + 1),
                      lineId(erParamsGroup, i));
    }
}

void TLinkedBDEDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    if (kind == EngineRowId(erAlias))
        SetAliasName(row.AsString());
    else if (kind == EngineRowId(erDirectory))
        SetDirectory(row.AsString());
    else if (kind == EngineRowId(erDriver))
        SetDriverName(row.AsString());
    else if (kind == EngineRowId(erParamsText))
        SetParamsText(row.AsString());
    else if (isLine(row, erParamsGroup))
        SetParamValue(row.Ids[1], row.AsString());
    else
        TLinkedDatabase::PropertyChanged(row);
}

// --- Connection-string database ----------------------------------------------------------------

TLinkedADODatabase::TLinkedADODatabase(TDatabaseInterface* document)
    : TLinkedEngineDatabase(document, LinkedADODatabaseClass())
{
    SetConnection(std::make_unique<TConnectionStringConnection>());
}

void TLinkedADODatabase::SetConnectionString(const QString& value)
{
    ChangeAndReconnect([&] { ADO()->ConnectionString = value; });
}

void TLinkedADODatabase::SetConnectionStringPart(int index, const QString& name, const QString& value)
{
    Disconnect();
    const QString previous = ADO()->ConnectionString;
    try {
        auto pairs = ParseConnectionString(previous);
        if (index < 0 || index >= int(pairs.size()))
            return;
        pairs[size_t(index)] = {name, value.trimmed()};
        SetConnectionString(JoinConnectionString(pairs));
    } catch (const std::exception&) {
        ADO()->ConnectionString = previous;
    }
}

void TLinkedADODatabase::EditConnectionString()
{
    QString text = ConnectionString();
    if (EditConnectionStringDialog(text))
        SetConnectionString(text);
}

void TLinkedADODatabase::FillProperties(TProperties& properties)
{
    TLinkedDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, SADOGroup, erADOGroup);
    TPropertyText* text = rows.AddText(SConnectionStringRow, ConnectionString(), rowId(erConnectionString));
    text->SetReadOnly(true);
    if (text->ActionCount() == 0)
        text->AddButton(SEditButton, true, [this](TProperty*, const QRect&) { EditConnectionString(); });
    if (ConnectionString().trimmed().isEmpty())
        return;
    // The parts as the connection reads them; a string the parser refuses shows no parts.
    std::vector<std::pair<QString, QString>> pairs;
    try {
        pairs = ParseConnectionString(ConnectionString());
    } catch (const std::exception&) {
        return;
    }
    TProperties& parts = AddEngineGroup(properties, SParamsGroup, erPartsGroup);
    for (int i = 0; i < int(pairs.size()); ++i)
        parts.AddText(pairs[size_t(i)].first, pairs[size_t(i)].second, lineId(erPartsGroup, i));
}

void TLinkedADODatabase::PropertyChanged(TProperty& row)
{
    if (isLine(row, erPartsGroup))
        SetConnectionStringPart(row.Ids[1], row.Caption(), row.AsString());
    else
        TLinkedDatabase::PropertyChanged(row);
}

QStringList TLinkedADODatabase::GetTableNames(bool systemTables)
{
    try {
        if (!GetConnected())
            return {};
        const QSqlDatabase db = ADO()->Database();
        QStringList names = db.tables(QSql::Tables);
        if (systemTables)
            names += db.tables(QSql::SystemTables);
        names.removeDuplicates();
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

QStringList TLinkedADODatabase::GetProcedureNames()
{
    try {
        if (!GetConnected())
            return {};
        QStringList names;
        const QSqlDatabase db = ADO()->Database();
        if (db.driverName() != QLatin1String("QPSQL"))
            return names;
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("SELECT n.nspname || '.' || p.proname FROM pg_proc p JOIN pg_namespace n ON "
                                  "n.oid = p.pronamespace WHERE p.prokind IN ('f','p') AND n.nspname NOT IN "
                                  "('pg_catalog','information_schema')")))
            while (q.next())
                names << q.value(0).toString();
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

bool TLinkedADODatabase::AddItems(TLinkedDatabaseFolder* folder)
{
    return addChosenItems<TLinkedADOStoredProc, TLinkedADOTable>(
        this, folder,
        [this] {
            const QStringList userTables = sorted(GetTableNames(false));
            return std::vector<TDatabaseItemsTab>{{STables, 427, userTables},
                                                  {SSystemTables, 427, sorted(minus(GetTableNames(true), userTables))},
                                                  {SProcedures, 428, sorted(GetProcedureNames())}};
        },
        afterFirstDot);
}

void TLinkedADODatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("ConnectionString"), ConnectionString(), QString());
}

void TLinkedADODatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDatabase::ReadProperties(s);
    SetConnectionString(s.ReadString(QStringLiteral("ConnectionString"), QString()));
}

void TLinkedADODatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDatabase::ReadOldStream(stream);
    SetConnectionString(ReadStreamString(stream));
}

// --- RDS ---------------------------------------------------------------------------------------

TLinkedRDSDatabase::TLinkedRDSDatabase(TDatabaseInterface* document)
    : TLinkedEngineDatabase(document, LinkedRDSDatabaseClass())
{
    SetConnection(std::make_unique<TRemoteConnection>(TRemoteKind::Rds));
}

void TLinkedRDSDatabase::SetComputerName(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->ComputerName = v; });
}
void TLinkedRDSDatabase::SetServerName(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->ServerName = v; });
}
void TLinkedRDSDatabase::SetInternetTimeout(int32_t v)
{
    ChangeAndReconnect([&] { Remote()->InternetTimeout = v; });
}

void TLinkedRDSDatabase::FillProperties(TProperties& properties)
{
    TLinkedDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, QStringLiteral("RDS"), erRDSGroup);
    rows.AddComputer(SComputerRow, ComputerName(), SComputerTitle, rowId(erComputer));
    rows.AddText(SServerNameRow, ServerName(), rowId(erServerName));
    rows.AddIntegerRange(STimeoutRow, InternetTimeout(), PropertyIntegerRange(0, 2147483647, 1),
                         rowId(erInternetTimeout));
}

void TLinkedRDSDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    if (kind == EngineRowId(erComputer))
        SetComputerName(row.AsString());
    else if (kind == EngineRowId(erServerName))
        SetServerName(row.AsString());
    else if (kind == EngineRowId(erInternetTimeout))
        SetInternetTimeout(row.AsInteger());
    else
        TLinkedDatabase::PropertyChanged(row);
}

void TLinkedRDSDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("ComputerName"), ComputerName(), QString());
    s.WriteString(QStringLiteral("ServerName"), ServerName(), QString());
    s.WriteInteger(QStringLiteral("InternetTimeout"), InternetTimeout(), 0);
}

void TLinkedRDSDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDatabase::ReadProperties(s);
    SetComputerName(s.ReadString(QStringLiteral("ComputerName"), QString()));
    SetServerName(s.ReadString(QStringLiteral("ServerName"), QString()));
    SetInternetTimeout(s.ReadInteger(QStringLiteral("InternetTimeout"), 0));
}

void TLinkedRDSDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDatabase::ReadOldStream(stream);
    SetComputerName(ReadStreamString(stream));
    SetServerName(ReadStreamString(stream));
    SetInternetTimeout(ReadStreamInteger(stream));
}

// --- Remote databases --------------------------------------------------------------------------

TLinkedRemoteDatabase::TLinkedRemoteDatabase(TDatabaseInterface* document, const TLinkedDatabaseClass& cls,
                                             TRemoteKind kind)
    : TLinkedEngineDatabase(document, cls)
{
    SetConnection(std::make_unique<TRemoteConnection>(kind));
}

void TLinkedRemoteDatabase::GetAppServer() { Connection()->SetConnected(true); }

QStringList TLinkedDispatchDatabase::GetServerList() const { return sorted(Remote()->GetServerList()); }

void TLinkedDispatchDatabase::FillProperties(TProperties& properties)
{
    TLinkedDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, SServerGroup, erServerGroup);
    AddEngineComboRow(
        rows, SServerRow, ServerName(), [this] { return GetServerList(); }, erServer);
    rows.AddText(SGuidRow, ServerGuid(), rowId(erServerGuid));
}

void TLinkedDispatchDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    if (kind == EngineRowId(erServer))
        SetServerName(row.AsString());
    else if (kind == EngineRowId(erServerGuid))
        SetServerGuid(row.AsString());
    else
        TLinkedDatabase::PropertyChanged(row);
}

void TLinkedDispatchDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("ServerName"), ServerName(), QString());
    s.WriteString(QStringLiteral("ServerGuid"), ServerGuid(), QString());
}

void TLinkedDispatchDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDatabase::ReadProperties(s);
    SetServerName(s.ReadString(QStringLiteral("ServerName"), QString()));
    SetServerGuid(s.ReadString(QStringLiteral("ServerGuid"), QString()));
}

void TLinkedDispatchDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, QStringLiteral("TLinkedDispatchDatabase"));
    TLinkedDatabase::ReadOldStream(stream);
    SetServerName(ReadStreamString(stream));
    SetServerGuid(ReadStreamString(stream));
}

TLinkedDCOMDatabase::TLinkedDCOMDatabase(TDatabaseInterface* document)
    : TLinkedDispatchDatabase(document, LinkedDCOMDatabaseClass(), TRemoteKind::Dcom)
{}
void TLinkedDCOMDatabase::SetComputerName(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->ComputerName = v; });
}
void TLinkedDCOMDatabase::FillProperties(TProperties& properties)
{
    TLinkedDispatchDatabase::FillProperties(properties);
    AddEngineGroup(properties, QStringLiteral("DCOM"), erDCOMGroup)
        .AddComputer(SComputerRow, ComputerName(), SComputerTitle, rowId(erComputer));
}
void TLinkedDCOMDatabase::PropertyChanged(TProperty& row)
{
    if (row.Ids[0] == EngineRowId(erComputer))
        SetComputerName(row.AsString());
    else
        TLinkedDispatchDatabase::PropertyChanged(row);
}
void TLinkedDCOMDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDispatchDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("ComputerName"), ComputerName(), QString());
}
void TLinkedDCOMDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDispatchDatabase::ReadProperties(s);
    SetComputerName(s.ReadString(QStringLiteral("ComputerName"), QString()));
}
void TLinkedDCOMDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDispatchDatabase::ReadOldStream(stream);
    SetComputerName(ReadStreamString(stream));
}

TLinkedOLEnterpriseDatabase::TLinkedOLEnterpriseDatabase(TDatabaseInterface* document)
    : TLinkedDispatchDatabase(document, LinkedOLEnterpriseDatabaseClass(), TRemoteKind::OLEnterprise)
{}
void TLinkedOLEnterpriseDatabase::SetComputerName(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->ComputerName = v; });
}
void TLinkedOLEnterpriseDatabase::SetBrokerName(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->BrokerName = v; });
}
void TLinkedOLEnterpriseDatabase::FillProperties(TProperties& properties)
{
    TLinkedDispatchDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, QStringLiteral("OLEnterprise"), erOLEntGroup);
    rows.AddComputer(SComputerRow, ComputerName(), SComputerTitle, rowId(erComputer));
    rows.AddText(SBrokerRow, BrokerName(), rowId(erBroker));
}
void TLinkedOLEnterpriseDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    if (kind == EngineRowId(erComputer))
        SetComputerName(row.AsString());
    else if (kind == EngineRowId(erBroker))
        SetBrokerName(row.AsString());
    else
        TLinkedDispatchDatabase::PropertyChanged(row);
}
void TLinkedOLEnterpriseDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDispatchDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("ComputerName"), ComputerName(), QString());
    s.WriteString(QStringLiteral("BrokerName"), BrokerName(), QString());
}
void TLinkedOLEnterpriseDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDispatchDatabase::ReadProperties(s);
    SetComputerName(s.ReadString(QStringLiteral("ComputerName"), QString()));
    SetBrokerName(s.ReadString(QStringLiteral("BrokerName"), QString()));
}
void TLinkedOLEnterpriseDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDispatchDatabase::ReadOldStream(stream);
    SetComputerName(ReadStreamString(stream));
    SetBrokerName(ReadStreamString(stream));
}

TLinkedSocketDatabase::TLinkedSocketDatabase(TDatabaseInterface* document)
    : TLinkedDispatchDatabase(document, LinkedSocketDatabaseClass(), TRemoteKind::Socket)
{}
void TLinkedSocketDatabase::SetHost(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->Host = v; });
}
void TLinkedSocketDatabase::SetAddress(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->Address = v; });
}
void TLinkedSocketDatabase::SetInterceptGuid(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->InterceptGuid = v; });
}
void TLinkedSocketDatabase::SetPort(int32_t v)
{
    ChangeAndReconnect([&] { Remote()->Port = v; });
}
void TLinkedSocketDatabase::FillProperties(TProperties& properties)
{
    TLinkedDispatchDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, QStringLiteral("Socket"), erSocketGroup);
    rows.AddComputer(SHostRow, Host(), SHostTitle, rowId(erHost));
    rows.AddText(SAddressRow, Address(), rowId(erAddress));
    rows.AddIntegerRange(SPortRow, Port(), PropertyIntegerRange(0, 65535, 1), rowId(erPort));
    rows.AddText(SInterceptRow, InterceptGuid(), rowId(erInterceptGuid));
}
void TLinkedSocketDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    if (kind == EngineRowId(erHost))
        SetHost(row.AsString());
    else if (kind == EngineRowId(erAddress))
        SetAddress(row.AsString());
    else if (kind == EngineRowId(erPort))
        SetPort(row.AsInteger());
    else if (kind == EngineRowId(erInterceptGuid))
        SetInterceptGuid(row.AsString());
    else
        TLinkedDispatchDatabase::PropertyChanged(row);
}
void TLinkedSocketDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDispatchDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("Host"), Host(), QString());
    s.WriteString(QStringLiteral("Address"), Address(), QString());
    s.WriteString(QStringLiteral("InterceptGuid"), InterceptGuid(), QString());
    s.WriteInteger(QStringLiteral("Port"), Port(), 211);
}
void TLinkedSocketDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDispatchDatabase::ReadProperties(s);
    SetHost(s.ReadString(QStringLiteral("Host"), QString()));
    SetAddress(s.ReadString(QStringLiteral("Address"), QString()));
    SetInterceptGuid(s.ReadString(QStringLiteral("InterceptGuid"), QString()));
    SetPort(s.ReadInteger(QStringLiteral("Port"), 211));
}
void TLinkedSocketDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDispatchDatabase::ReadOldStream(stream);
    SetHost(ReadStreamString(stream));
    SetAddress(ReadStreamString(stream));
    SetInterceptGuid(ReadStreamString(stream));
    SetPort(ReadStreamInteger(stream));
}

TLinkedWebDatabase::TLinkedWebDatabase(TDatabaseInterface* document)
    : TLinkedDispatchDatabase(document, LinkedWebDatabaseClass(), TRemoteKind::Web)
{}
void TLinkedWebDatabase::SetAgent(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->Agent = v; });
}
void TLinkedWebDatabase::SetProxy(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->Proxy = v; });
}
void TLinkedWebDatabase::SetProxyByPass(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->ProxyByPass = v; });
}
void TLinkedWebDatabase::SetURL(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->URL = v; });
}
void TLinkedWebDatabase::SetUserName(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->UserName = v; });
}
void TLinkedWebDatabase::SetPassword(const QString& v)
{
    ChangeAndReconnect([&] { Remote()->Password = v; });
}
void TLinkedWebDatabase::FillProperties(TProperties& properties)
{
    TLinkedDispatchDatabase::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, QStringLiteral("Web"), erWebGroup);
    rows.AddText(SURLRow, URL(), rowId(erURL));
    rows.AddText(SUserRow, UserName(), rowId(erUserName));
    TPropertyText* password = rows.AddText(SPasswordRow, Password(), rowId(erPassword));
    password->DisplayText = QString(Password().size(), u'*');
    password->PasswordChar = u'*';
    rows.AddText(SProxyRow, Proxy(), rowId(erProxy));
    rows.AddText(SProxyByPassRow, ProxyByPass(), rowId(erProxyByPass));
    rows.AddText(SAgentRow, Agent(), rowId(erAgent));
}
void TLinkedWebDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    const auto* text = dynamic_cast<const TPropertyText*>(&row);
    // The row's own text: the password row shows stars in place of it.
    const QString value = text ? text->Text() : row.AsString();
    if (kind == EngineRowId(erURL))
        SetURL(value);
    else if (kind == EngineRowId(erUserName))
        SetUserName(value);
    else if (kind == EngineRowId(erPassword))
        SetPassword(value);
    else if (kind == EngineRowId(erProxy))
        SetProxy(value);
    else if (kind == EngineRowId(erProxyByPass))
        SetProxyByPass(value);
    else if (kind == EngineRowId(erAgent))
        SetAgent(value);
    else
        TLinkedDispatchDatabase::PropertyChanged(row);
}
void TLinkedWebDatabase::WriteProperties(TPropertyStream& s) const
{
    TLinkedDispatchDatabase::WriteProperties(s);
    s.WriteString(QStringLiteral("Agent"), Agent(), QString());
    s.WriteString(QStringLiteral("Proxy"), Proxy(), QString());
    s.WriteString(QStringLiteral("ProxyByPass"), ProxyByPass(), QString());
    s.WriteString(QStringLiteral("URL"), URL(), QString());
    s.WriteString(QStringLiteral("UserName"), UserName(), QString());
    s.WriteString(QStringLiteral("PasswordHash"), FromAnsi(ScramblePassword(ToAnsi(Password()))), QString());
}
void TLinkedWebDatabase::ReadProperties(TPropertyStream& s)
{
    ReadingGuard guard(*this);
    TLinkedDispatchDatabase::ReadProperties(s);
    SetAgent(s.ReadString(QStringLiteral("Agent"), QString()));
    SetProxy(s.ReadString(QStringLiteral("Proxy"), QString()));
    SetProxyByPass(s.ReadString(QStringLiteral("ProxyByPass"), QString()));
    SetURL(s.ReadString(QStringLiteral("URL"), QString()));
    SetUserName(s.ReadString(QStringLiteral("UserName"), QString()));
    SetPassword(readWebPassword(s));
}
void TLinkedWebDatabase::ReadOldStream(TStream& stream)
{
    ReadingGuard guard(*this);
    CheckStreamVersion(stream, 1, ClassType().ClassName);
    TLinkedDispatchDatabase::ReadOldStream(stream);
    SetAgent(ReadStreamString(stream));
    SetProxy(ReadStreamString(stream));
    SetProxyByPass(ReadStreamString(stream));
    SetURL(ReadStreamString(stream));
    SetUserName(ReadStreamString(stream));
    SetPassword(ReadStreamString(stream));
}

// --- Class records -----------------------------------------------------------------------------

const TLinkedDatabaseClass& LinkedBDEDatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedBDEDatabase>("TLinkedBDEDatabase", &LinkedDatabaseBaseClass(), 1519, "BDE",
                                      QStringLiteral("BDE-соединение"), true, &LinkedBDEQueryClass());
    return c;
}
const TLinkedDatabaseClass& LinkedADODatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedADODatabase>("TLinkedADODatabase", &LinkedDatabaseBaseClass(), 1520, "ADO",
                                      QStringLiteral("ADO-соединение"), true, &LinkedADOQueryClass());
    return c;
}
const TLinkedDatabaseClass& LinkedRDSDatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedRDSDatabase>("TLinkedRDSDatabase", &LinkedDatabaseBaseClass(), 1521, "RDS",
                                      QStringLiteral("RDS-соединение"), false, &LinkedADOQueryClass());
    return c;
}
const TLinkedDatabaseClass& LinkedRemoteDatabaseClass()
{
    static const TLinkedDatabaseClass c = [] {
        TLinkedDatabaseClass r;
        r.ClassName = QStringLiteral("TLinkedRemoteDatabase");
        r.Parent = &LinkedDatabaseBaseClass();
        r.CreateTwin = GetEngineDatabaseTwin;
        return r;
    }();
    return c;
}
const TLinkedDatabaseClass& LinkedDispatchDatabaseClass()
{
    static const TLinkedDatabaseClass c = [] {
        TLinkedDatabaseClass r;
        r.ClassName = QStringLiteral("TLinkedDispatchDatabase");
        r.Parent = &LinkedRemoteDatabaseClass();
        return r;
    }();
    return c;
}
const TLinkedDatabaseClass& LinkedDCOMDatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedDCOMDatabase>("TLinkedDCOMDatabase", &LinkedDispatchDatabaseClass(), 1523, "DCOM",
                                       QStringLiteral("DCOM-соединение"), false, nullptr);
    return c;
}
const TLinkedDatabaseClass& LinkedOLEnterpriseDatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedOLEnterpriseDatabase>("TLinkedOLEnterpriseDatabase", &LinkedDispatchDatabaseClass(), 1525,
                                               "OLEnt", QStringLiteral("OLEnterprise-соединение"), false, nullptr);
    return c;
}
const TLinkedDatabaseClass& LinkedSocketDatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedSocketDatabase>("TLinkedSocketDatabase", &LinkedDispatchDatabaseClass(), 1527, "Socket",
                                         QStringLiteral("Socket-соединение"), false, nullptr);
    return c;
}
const TLinkedDatabaseClass& LinkedWebDatabaseClass()
{
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedWebDatabase>("TLinkedWebDatabase", &LinkedDispatchDatabaseClass(), 1526, "Web",
                                      QStringLiteral("Web-соединение"), false, nullptr);
    return c;
}

void InitializeDbEngines()
{
    RegisterLinkedDatabaseClass(&LinkedBDEDatabaseClass());
    RegisterLinkedDatabaseItemClass(&LinkedBDEDatabaseClass(), &LinkedBDETableClass());
    RegisterLinkedDatabaseItemClass(&LinkedBDEDatabaseClass(), &LinkedBDEQueryClass());
    RegisterLinkedDatabaseItemClass(&LinkedBDEDatabaseClass(), &LinkedBDEStoredProcClass());
    RegisterLinkedDatabaseClass(&LinkedADODatabaseClass());
    RegisterLinkedDatabaseItemClass(&LinkedADODatabaseClass(), &LinkedADODatasetClass());
    RegisterLinkedDatabaseItemClass(&LinkedADODatabaseClass(), &LinkedADOTableClass());
    RegisterLinkedDatabaseItemClass(&LinkedADODatabaseClass(), &LinkedADOQueryClass());
    RegisterLinkedDatabaseItemClass(&LinkedADODatabaseClass(), &LinkedADOStoredProcClass());
    RegisterLinkedDatabaseClass(&LinkedRDSDatabaseClass());
    RegisterLinkedDatabaseItemClass(&LinkedRDSDatabaseClass(), &LinkedADODatasetClass());
    RegisterLinkedDatabaseClass(&LinkedDCOMDatabaseClass());
    RegisterLinkedDatabaseClass(&LinkedSocketDatabaseClass());
    RegisterLinkedDatabaseClass(&LinkedWebDatabaseClass());
    RegisterLinkedDatabaseClass(&LinkedOLEnterpriseDatabaseClass());
    RegisterLinkedDatabaseItemClass(&LinkedRemoteDatabaseClass(), &LinkedClientDatasetClass());
}
