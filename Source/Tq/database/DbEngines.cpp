/*
 * Implements the linked database kinds: each constructor installs its connection, and each class
 * describes its stored and displayed settings in one static table. An edit on the property page
 * reaches PropertyChanged, which handles the numbered parameter lines itself and passes other rows
 * to the table, whose setters change the connection. AddItems connects first, then reads the table
 * and procedure names, lets the user choose through a replaceable selector and creates the items.
 * The class records link to their parents and query classes and are registered by
 * InitializeDbEngines. The installed dialogs and the numbering of internal names are shared by the
 * whole process.
 */
#include "DbEngines.h"

#include "AnsiCodePage.h"
#include "Application.h"
#include "BrDatasets.h"
#include "DataLinkDlg.h"
#include "DbEngineAuto.h"
#include "DbEnginesSettings.h"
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
// The settings tables and class records copy these strings when they are first asked for. They
// must therefore not be requested from the static initialisers of another source file, where these
// constants may not have been constructed yet.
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
    // Each entry keeps a pointer to its tab's list of names, so `tabs` has to stay alive and
    // unchanged until the dialog returns.
    std::vector<std::unique_ptr<TDatabaseItems>> kinds;
    for (const TDatabaseItemsTab& tab : tabs)
        kinds.push_back(std::make_unique<TDatabaseItems>(tab.Caption, tab.ImageIndex, &tab.Names));
    int kindIndex = -1;
    QStringList selected;
    if (!SelectDatabaseItems(std::move(kinds), kindIndex, selected))
        return false;
    // The dialog reports one tab for the whole selection, so every name gets the same index: tab 2
    // with "A" and "B" becomes (2, "A") and (2, "B"). On cancel the function has already returned,
    // and `chosen` keeps what it held.
    chosen.clear();
    for (const QString& name : selected)
        chosen.emplace_back(kindIndex, name);
    return true;
}

// The two dialogs that this code opens through replaceable functions; the standard ones are the
// initial values, so nothing has to be installed before use.
struct UiHooks {
    TDatabaseItemsSelector selector = dialogSelector;
    TDatabaseLoginDialog login = DatabaseLoginDialog;
};
UiHooks& hooks()
{
    // Created on first use, so a hook can be installed from another file's start-up code whatever
    // the order of initialisation.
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

// Takes its own copy, so the caller's list keeps its order. Case is ignored: "items", "Orders",
// "products" come out in that sequence.
QStringList sorted(QStringList l)
{
    l.sort(Qt::CaseInsensitive);
    return l;
}

// Keeps the order of `all` and compares with case, so "Orders" does not remove "ORDERS". The
// pickers use it to leave in the system tab just the names that the user tab does not show.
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
    // Cancel and an accepted but empty choice stay distinct: the first gives nullopt, the second
    // an empty vector.
    std::vector<std::pair<int, QString>> chosen;
    if (!hooks().selector(tabs, chosen))
        return std::nullopt;
    return chosen;
}

// Drops the part before the first dot: "dbo.Orders" gives "Orders", "a.b.c" gives "b.c", and a
// name without a dot is returned whole.
QString afterFirstDot(const QString& name)
{
    const int dot = int(name.indexOf(u'.'));
    return dot < 0 ? name : name.mid(dot + 1);
}

// Keeps the part before the first dot, as for file tables: "orders.db" gives "orders".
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
        // The connection must be open before tabs() runs, which is why the lists arrive as a
        // function and not as ready values.
        db->Connect();
        const auto chosen = selectItems(tabs());
        if (!chosen)
            return false;
        for (const auto& [tab, name] : *chosen) {
            // Set before the item is built, so the result is still true when a table has been
            // created and opening it then throws.
            added = true;
            // The callers must keep this layout of tabs: 0 and 1 are tables, 2 and above are
            // procedures.
            if (tab > 1) {
                auto* proc = new Proc(db, folder);
                // Only the display name is shortened and recased; the procedure keeps its full
                // name. "dbo.GET_ORDERS" is shown as "Get_orders" and still refers to
                // "dbo.GET_ORDERS".
                proc->Name = DatabaseItemDisplayName(afterFirstDot(name));
                proc->SetProcedureName(name);
            } else {
                auto* table = new Table(db, folder);
                table->Name = DatabaseItemDisplayName(tableName(name));
                // The name has to be in place before the next line opens an instance of this
                // table.
                table->TableName = name;
                // The instance serves only to read the fields and is freed at the end of this
                // pass, also when filling the items throws.
                std::unique_ptr<TDataSet> inst(table->OpenLinkedDataSet(nullptr, false));
                FillFromDataSet(table->BrowserItems(), inst.get());
            }
        }
    } catch (...) {
        // Ends the whole loop: the names after the failing one are not added.
        Application::HandleException();
    }
    return added;
}

// Reads the item of a remote database's web password, falling back to the older plain text.
QString readWebPassword(TPropertyStream& s)
{
    // The scrambled item wins when both exist. The calls undo, in reverse order, what the web
    // settings table does when it writes the password.
    if (s.ItemExists(QStringLiteral("PasswordHash")))
        return FromAnsi(UnscramblePassword(ToAnsi(s.ReadString(QStringLiteral("PasswordHash"), QString()))));
    return s.ReadString(QStringLiteral("Password"), QString());
}

TIds rowId(TEngineRow row) { return {EngineRowId(row)}; }
// A row of a numbered group: the group's identifier, the index, and 1 to tell it from the group.
TIds lineId(TEngineRow group, int index) { return {EngineRowId(group), index, 1}; }
// The third identifier has to be checked too, because the group's own row carries the same first
// one.
bool isLine(const TProperty& row, TEngineRow group) { return row.Ids[0] == EngineRowId(group) && row.Ids[2] == 1; }

// Fills a class record for a concrete database class. `parent` and `query` are kept as plain
// pointers, so they must refer to records that live as long as the program, as the static ones
// below do.
template <class T>
TLinkedDatabaseClass makeClass(const char* name, const TLinkedDatabaseClass* parent, int image, const char* shortCap,
                               const QString& longCap, bool canAdd, const TLinkedDatabaseItemClass* query)
{
    TLinkedDatabaseClass c;
    c.ClassName = QString::fromLatin1(name);
    c.Parent = parent;
    // The creator is compiled only for a type that can be built from a document alone; for others
    // Create stays empty and the record only describes the class.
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

// Adapts a static list function to the per-object form that ComboRow takes; the object is ignored
// because the list is the same for each database.
template <class D>
std::function<std::function<QStringList()>(D&)> fixedItems(QStringList (*items)())
{
    return [items](D&) { return std::function<QStringList()>(items); };
}

} // namespace

TProperties& AddEngineGroup(TProperties& properties, const QString& caption, TEngineRow group)
{
    // Returns the rows inside the new group, so that callers add their rows under it and not
    // beside it.
    return *properties.AddGroup(caption, rowId(group))->Properties();
}

// The list function runs from the row's callback, not while the page is being built, so opening a
// page does not query a server. Whatever `items` captures must therefore outlive the row.
void AddEngineComboRow(TProperties& rows, const QString& caption, const QString& text,
                       std::function<QStringList()> items, TEngineRow row)
{
    rows.AddTextComboUser(
        caption, text,
        [items = std::move(items)](TPropertyTextComboUser*, QStringList& list) {
            try {
                list = items();
            } catch (const std::exception&) {
                // A list the engine cannot give leaves only typing in the row.
                list.clear();
            }
        },
        rowId(row));
}

void SetDatabaseItemsSelector(TDatabaseItemsSelector selector)
{
    // An empty function brings the standard dialog back, so the hook is never left uncallable.
    hooks().selector = selector ? std::move(selector) : TDatabaseItemsSelector(dialogSelector);
}

void SetDatabaseLoginDialog(TDatabaseLoginDialog dialog)
{
    // The same rule as for the selector: an empty function restores the standard login dialog.
    hooks().login = dialog ? std::move(dialog) : TDatabaseLoginDialog(DatabaseLoginDialog);
}

// Lines are joined as they stand, without quoting. A line that holds a semicolon outside quotes
// comes back from SplitParams as two.
QString JoinParams(const QStringList& strings) { return strings.join(u';'); }

// Splits at semicolons outside double quotes. The quotes stay in the result: A=1;B="x;y" gives the
// two lines A=1 and B="x;y". After an unclosed quote the rest of the text is one line.
void SplitParams(QStringList& strings, const QString& text)
{
    strings.clear();
    // Without this return the final append would turn an empty text into a list with one empty
    // line.
    if (text.isEmpty())
        return;
    QString line;
    int quotes = 0;
    for (QChar c : text) {
        if (c == u'"')
            ++quotes;
        // An even count of quotes so far means that the semicolon stands outside them.
        if (c == u';' && quotes % 2 == 0) {
            strings << line;
            line.clear();
        } else
            line += c;
    }
    // The last piece has no semicolon after it and is added here, even when empty: "A=1;" gives
    // "A=1" and an empty line.
    strings << line;
}

// Makes a readable name only when the source name has a single case: "ORDER_ITEMS" becomes
// "Order_items" and "orders" becomes "Orders", while "OrderItems" is taken as already readable and
// kept.
QString DatabaseItemDisplayName(const QString& name)
{
    const QString upper = name.toUpper();
    bool changed = false, unchanged = false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        // Digits and underscores say nothing about case, so they count for neither side.
        if (!name[i].isLetter())
            continue;
        if (name[i] == upper[i])
            unchanged = true;
        else
            changed = true;
    }
    // Both kinds of letters were found, so the name has mixed case.
    if (changed && unchanged)
        return name;
    if (name.isEmpty())
        return name;
    return name.left(1).toUpper() + name.mid(1).toLower();
}

// --- Alias-style database ----------------------------------------------------------------------

TLinkedBDEDatabase::TLinkedBDEDatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedBDEDatabaseClass())
{
    auto conn = std::make_unique<TAliasDatabase>();
    // The next free number; a name still in use is skipped.
    QString internal;
    do {
        // The counter is raised before use, so the first name in a process carries the number 1.
        internal = QStringLiteral("_BDE_DATABASE_NO_%1_").arg(++bdeCounter);
    } while (usedInternalNames().count(internal));
    usedInternalNames().insert(internal);
    conn->InternalName = internal;
    // The handler captures this object, so the connection that holds it must not outlive the
    // database.
    conn->OnLogin = [this](TSqlConnection*, QString& user, QString& password) {
        return BDEDatabaseLogin(user, password);
    };
    // Handed over last, because `conn` is empty after the move.
    SetConnection(std::move(conn));
}

void TLinkedBDEDatabase::SetAliasName(const QString& value)
{
    // The first argument tells the helper that the new value equals the current one; the change
    // itself is passed as a function, so the helper decides when to run it around the connection's
    // state.
    ChangeKeepingState(value == BDE()->AliasName, [&] { BDE()->AliasName = value; });
}

// The directory is no field of its own but the PATH line of the parameters. Setting it rewrites
// that line or appends one, and replacing the whole parameter list replaces the directory too.
void TLinkedBDEDatabase::SetDirectory(const QString& path)
{
    ChangeKeepingState(path == Directory(), [&] {
        // The edit is made on a copy and assigned in one step at the end.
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

// The one-text form of the parameters, as edited in a single row. Unlike SetParams it does not
// compare with the old value, so assigning the same text still closes and reopens an open
// connection.
void TLinkedBDEDatabase::SetParamsText(const QString& text)
{
    // The state has to be read before Disconnect, which would otherwise make it look closed every
    // time.
    const bool was = GetConnected();
    Disconnect();
    SplitParams(BDE()->Params, text);
    if (was)
        Reconnect();
}

void TLinkedBDEDatabase::SetParamValue(int index, const QString& value)
{
    QStringList& params = BDE()->Params;
    // An index outside the list is ignored, for instance from a row drawn before the list became
    // shorter.
    if (index < 0 || index >= params.size())
        return;
    // Only the first equals sign separates: "A=b=c" with the new value "x" becomes "A=x". A line
    // without one gains it, so "FLAG" becomes "FLAG=x".
    const int eq = int(params[index].indexOf(u'='));
    const QString name = eq < 0 ? params[index] : params[index].left(eq);
    params[index] = name + u'=' + value;
}

bool TLinkedBDEDatabase::BDEDatabaseLogin(QString& userName, QString& password)
{
    // The user name from the parameters is only a starting value for the login; one supplied by
    // the connection is kept.
    if (userName.isEmpty())
        userName = ParamValue(BDE()->Params, QStringLiteral("USER NAME"));
    bool handled = false;
    // The document's owner is asked first and can answer without any dialog. A database without a
    // document or owner goes straight to the dialog.
    if (TDatabaseInterface* doc = Interface(); doc && doc->Owner())
        doc->Owner()->Login(Name(), userName, handled, password);
    if (!handled)
        handled = hooks().login(Name(), userName, password);
    // A refused login leaves by exception, so the function returns no value but true.
    if (!handled)
        throw EDatabaseError(SLoginRefused.arg(Name()));
    return true;
}

// The connection knows itself only by its generated internal name; the message shown to the user
// must carry the name of the database instead.
void TLinkedBDEDatabase::ConnectionFailed(QString& errorText) { errorText.replace(BDE()->InternalName, Name()); }

QStringList TLinkedBDEDatabase::GetTableNames(bool systemTables)
{
    try {
        // Does not connect by itself: a closed database gives an empty list, so filling a pick
        // list opens no login. AddItems gets names because it connects first.
        if (!GetConnected())
            return {};
        return BDE()->GetTableNames(systemTables);
    } catch (const std::exception&) {
        // No connection, no names to offer: the name can still be typed.
        return {};
    }
}

QStringList TLinkedBDEDatabase::GetStoredProcNames(bool systemProcs)
{
    Connect();
    try {
        return BDE()->GetStoredProcNames(systemProcs);
    } catch (const std::exception&) {
        // No connection, no names to offer: the name can still be typed.
        return {};
    }
}

bool TLinkedBDEDatabase::AddItems(TLinkedDatabaseFolder* folder)
{
    // The display name depends on the engine. For an SQL server the part before the dot is an
    // owner, so "dbo.Orders" gives "Orders"; for file tables the part after it is an extension, so
    // "orders.db" gives "orders".
    return addChosenItems<TLinkedBDEStoredProc, TLinkedBDETable>(
        this, folder,
        [this] {
            // The user lists are read once and used twice: as tabs of their own and to keep their
            // names out of the system tabs.
            const QStringList userTables = sorted(GetTableNames(false));
            const QStringList userProcs = sorted(GetStoredProcNames(false));
            // The order of the tabs matters, since addChosenItems makes tables of the first two
            // and procedures of the last two.
            return std::vector<TDatabaseItemsTab>{
                {STables, 427, userTables},
                {SSystemTables, 427, sorted(minus(GetTableNames(true), userTables))},
                {SProcedures, 428, userProcs},
                {SSystemProcedures, 428, sorted(minus(GetStoredProcNames(true), userProcs))}};
        },
        [this](const QString& name) { return BDE()->IsSqlBased() ? afterFirstDot(name) : beforeFirstDot(name); });
}

void TLinkedBDEDatabase::FillProperties(TProperties& properties)
{
    // The rows of the settings table come first; the numbered parameter lines follow in a group of
    // their own.
    TEngineSettingsOf::FillProperties(properties);
    const QStringList params = Params();
    if (params.isEmpty())
        return;
    TProperties& lines = AddEngineGroup(properties, SParamsGroup, erParamsGroup);
    for (int i = 0; i < params.size(); ++i) {
        // A line without an equals sign shows its whole text as the caption and an empty value.
        // For "A=b=c" the caption is "A" and the value "b=c".
        const int eq = int(params[i].indexOf(u'='));
        // The row's identifier carries the position in the list, which PropertyChanged passes back
        // to SetParamValue. Sorting or filtering the rows here would need that number kept.
        lines.AddText(eq < 0 ? params[i] : params[i].left(eq), eq < 0 ? QString() : params[i].mid(eq + 1),
                      lineId(erParamsGroup, i));
    }
}

void TLinkedBDEDatabase::PropertyChanged(TProperty& row)
{
    // Parameter lines are built by hand in FillProperties, so the settings table does not know
    // them and they must be caught before the call to the base.
    if (isLine(row, erParamsGroup))
        SetParamValue(row.Ids[1], row.AsString());
    else
        TEngineSettingsOf::PropertyChanged(row);
}

// --- Connection-string database ----------------------------------------------------------------

TLinkedADODatabase::TLinkedADODatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedADODatabaseClass())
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
        // The index counts pairs in the order of parsing, the same order in which FillProperties
        // numbered the rows.
        auto pairs = ParseConnectionString(previous);
        if (index < 0 || index >= int(pairs.size()))
            return;
        // The pair's name comes from the caller, and only the value loses its surrounding spaces.
        // For the pairs A=1 and B=2, index 1 with " 3 " gives B=3 and leaves A=1 as it was.
        pairs[size_t(index)] = {name, value.trimmed()};
        SetConnectionString(JoinConnectionString(pairs));
    } catch (const std::exception&) {
        // An edit the parser refuses leaves the previous connection string in place.
        ADO()->ConnectionString = previous;
    }
}

void TLinkedADODatabase::EditConnectionString()
{
    // The dialog edits a copy, so a cancelled dialog leaves both the string and the connection
    // untouched.
    QString text = ConnectionString();
    if (EditConnectionStringDialog(text))
        SetConnectionString(text);
}

void TLinkedADODatabase::FillProperties(TProperties& properties)
{
    TEngineSettingsOf::FillProperties(properties);
    TProperties& rows = AddEngineGroup(properties, SADOGroup, erADOGroup);
    TPropertyText* text = rows.AddText(SConnectionStringRow, ConnectionString(), rowId(erConnectionString));
    // The whole string is not typed here; it changes through the button's dialog or through the
    // rows of its parts.
    text->SetReadOnly(true);
    // A row that already has a button does not get a second one.
    if (text->ActionCount() == 0)
        text->AddButton(SEditButton, true, [this](TProperty*, const QRect&) { EditConnectionString(); });
    // A blank string has no parts, so the page ends with the row and its button.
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
    // The caption of the row is the name of the part, so the edited pair can be rebuilt from the
    // row alone.
    if (isLine(row, erPartsGroup))
        SetConnectionStringPart(row.Ids[1], row.Caption(), row.AsString());
    else
        TEngineSettingsOf::PropertyChanged(row);
}

QStringList TLinkedADODatabase::GetTableNames(bool systemTables)
{
    try {
        if (!GetConnected())
            return {};
        const QSqlDatabase db = ADO()->Database();
        // QSql::Tables does not include views, so views are not offered.
        QStringList names = db.tables(QSql::Tables);
        if (systemTables)
            names += db.tables(QSql::SystemTables);
        // A driver may report a name both as an ordinary and as a system table.
        names.removeDuplicates();
        return names;
    } catch (const std::exception&) {
        // No connection, no names to offer: the name can still be typed.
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
        // The query below reads the PostgreSQL catalogue, so with another driver the list is empty
        // and the procedures tab has nothing to offer.
        if (db.driverName() != QLatin1String("QPSQL"))
            return names;
        QSqlQuery q(db);
        // Gives names with their schema, such as "public.recalc". The kinds 'f' and 'p' are
        // functions and procedures, which leaves out aggregates and window functions. A query that
        // fails gives an empty list, not an error.
        if (q.exec(QStringLiteral("SELECT n.nspname || '.' || p.proname FROM pg_proc p JOIN pg_namespace n ON "
                                  "n.oid = p.pronamespace WHERE p.prokind IN ('f','p') AND n.nspname NOT IN "
                                  "('pg_catalog','information_schema')")))
            while (q.next())
                names << q.value(0).toString();
        return names;
    } catch (const std::exception&) {
        // No connection, no names to offer: the name can still be typed.
        return {};
    }
}

bool TLinkedADODatabase::AddItems(TLinkedDatabaseFolder* folder)
{
    // The procedures must stay at index 2, the first that addChosenItems treats as procedures.
    // Table names arrive with or without a schema, and afterFirstDot handles both for the display
    // name.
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

// --- RDS ---------------------------------------------------------------------------------------

TLinkedRDSDatabase::TLinkedRDSDatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedRDSDatabaseClass())
{
    // Uses the same connection class as the remote databases, but the database itself is not
    // derived from TLinkedRemoteDatabase, so it has neither their server settings nor their client
    // dataset.
    SetConnection(std::make_unique<TRemoteConnection>(TRemoteKind::Rds));
}

// --- Remote databases --------------------------------------------------------------------------

TLinkedRemoteDatabase::TLinkedRemoteDatabase(TDatabaseInterface* document, const TLinkedDatabaseClass& cls,
                                             TRemoteKind kind)
    : TLinkedEngineDatabase(document, cls)
{
    // The concrete class passes its kind up through the constructors, and the connection is
    // created once, here.
    SetConnection(std::make_unique<TRemoteConnection>(kind));
}

// Asking for the server means no more than opening the connection; a failure leaves as an
// exception, which the AppServer member of the script twin passes on.
void TLinkedRemoteDatabase::GetAppServer() { Connection()->SetConnected(true); }

// Sorted without regard to case, for the pick list of the server name row.
QStringList TLinkedDispatchDatabase::GetServerList() const { return sorted(Remote()->GetServerList()); }

TLinkedDCOMDatabase::TLinkedDCOMDatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedDCOMDatabaseClass(), TRemoteKind::Dcom)
{}

TLinkedOLEnterpriseDatabase::TLinkedOLEnterpriseDatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedOLEnterpriseDatabaseClass(), TRemoteKind::OLEnterprise)
{}

TLinkedSocketDatabase::TLinkedSocketDatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedSocketDatabaseClass(), TRemoteKind::Socket)
{}

TLinkedWebDatabase::TLinkedWebDatabase(TDatabaseInterface* document)
    : TEngineSettingsOf(document, LinkedWebDatabaseClass(), TRemoteKind::Web)
{}

// --- Settings tables ---------------------------------------------------------------------------

using namespace EngineSettings;

const TEngineSettings<TLinkedBDEDatabase>& TLinkedBDEDatabase::Settings()
{
    using D = TLinkedBDEDatabase;
    // One entry ties together the stored name, the default, the accessors and the page row. The
    // parameters appear twice: as a list that is stored but has no row, and as one text that has a
    // row but no stored name. Directory has to be applied after the list, because loading the list
    // would replace the PATH line it had written.
    static const TEngineSettings<D> t{
        QStringLiteral("BDE"),
        erBDEGroup,
        {Setting<D>(QStringLiteral("AliasName"), QString(), &D::AliasName, &D::SetAliasName)
             .Shown(erAlias, ComboRow<D>(SAliasRow, fixedItems<D>(&D::GetAliasNames))),
         // A line of the parameters: it goes in after them.
         Setting<D>(QStringLiteral("Directory"), QString(), &D::Directory, &D::SetDirectory)
             .Shown(erDirectory, FolderRow<D>(SDirectoryRow, SDirectoryTitle))
             .AppliedLate(),
         Setting<D>(QStringLiteral("DriverName"), QString(), &D::DriverName, &D::SetDriverName)
             .Shown(erDriver, ComboRow<D>(SDriverRow, fixedItems<D>(&D::GetDriverNames))),
         Setting<D>(QStringLiteral("Params"), QStringList(), &D::Params, &D::SetParams),
         Setting<D>(QString(), QString(), &D::GetParamsText, &D::SetParamsText)
             .Shown(erParamsText, TextRow<D>(SAllParamsRow))}};
    return t;
}

// The page of the connection string is its own (a dialog button and the parsed parts).
const TEngineSettings<TLinkedADODatabase>& TLinkedADODatabase::Settings()
{
    using D = TLinkedADODatabase;
    // The setting has no row here, because FillProperties draws the connection string itself; the
    // entry still serves storing and the script twin.
    static const TEngineSettings<D> t{
        SADOGroup,
        erADOGroup,
        {Setting<D>(QStringLiteral("ConnectionString"), QString(), &D::ConnectionString, &D::SetConnectionString)}};
    return t;
}

const TEngineSettings<TLinkedRDSDatabase>& TLinkedRDSDatabase::Settings()
{
    using D = TLinkedRDSDatabase;
    // The timeout's row accepts 0 up to the largest signed 32-bit integer, which matches the
    // integer type the settings use.
    static const TEngineSettings<D> t{
        QStringLiteral("RDS"),
        erRDSGroup,
        {Setting<D>(QStringLiteral("ComputerName"), QString(), &D::ComputerName, &D::SetComputerName)
             .Shown(erComputer, ComputerRow<D>(SComputerRow, SComputerTitle)),
         Setting<D>(QStringLiteral("ServerName"), QString(), &D::ServerName, &D::SetServerName)
             .Shown(erServerName, TextRow<D>(SServerNameRow)),
         Setting<D>(QStringLiteral("InternetTimeout"), 0, &D::InternetTimeout, &D::SetInternetTimeout)
             .Shown(erInternetTimeout, RangeRow<D>(STimeoutRow, 0, 2147483647))}};
    return t;
}

const TEngineSettings<TLinkedDispatchDatabase>& TLinkedDispatchDatabase::Settings()
{
    using D = TLinkedDispatchDatabase;
    // The server list function captures the database by reference and runs later from the row, so
    // the database must outlive the page that shows it.
    static const TEngineSettings<D> t{
        SServerGroup,
        erServerGroup,
        {Setting<D>(QStringLiteral("ServerName"), QString(), &D::ServerName, &D::SetServerName)
             .Shown(erServer,
                    ComboRow<D>(SServerRow,
                                [](D& d) { return std::function<QStringList()>([&d] { return d.GetServerList(); }); })),
         Setting<D>(QStringLiteral("ServerGuid"), QString(), &D::ServerGuid, &D::SetServerGuid)
             .Shown(erServerGuid, TextRow<D>(SGuidRow))},
        QStringLiteral("TLinkedDispatchDatabase")};
    return t;
}

const TEngineSettings<TLinkedDCOMDatabase>& TLinkedDCOMDatabase::Settings()
{
    using D = TLinkedDCOMDatabase;
    static const TEngineSettings<D> t{
        QStringLiteral("DCOM"),
        erDCOMGroup,
        {Setting<D>(QStringLiteral("ComputerName"), QString(), &D::ComputerName, &D::SetComputerName)
             .Shown(erComputer, ComputerRow<D>(SComputerRow, SComputerTitle))}};
    return t;
}

const TEngineSettings<TLinkedOLEnterpriseDatabase>& TLinkedOLEnterpriseDatabase::Settings()
{
    using D = TLinkedOLEnterpriseDatabase;
    static const TEngineSettings<D> t{
        QStringLiteral("OLEnterprise"),
        erOLEntGroup,
        {Setting<D>(QStringLiteral("ComputerName"), QString(), &D::ComputerName, &D::SetComputerName)
             .Shown(erComputer, ComputerRow<D>(SComputerRow, SComputerTitle)),
         Setting<D>(QStringLiteral("BrokerName"), QString(), &D::BrokerName, &D::SetBrokerName)
             .Shown(erBroker, TextRow<D>(SBrokerRow))}};
    return t;
}

const TEngineSettings<TLinkedSocketDatabase>& TLinkedSocketDatabase::Settings()
{
    using D = TLinkedSocketDatabase;
    // The rows are numbered separately from the order of the entries: host 0, address 1, port 2,
    // monitor GUID 3. A new row therefore needs a number that fits this sequence, wherever its
    // entry stands.
    static const TEngineSettings<D> t{
        QStringLiteral("Socket"),
        erSocketGroup,
        {Setting<D>(QStringLiteral("Host"), QString(), &D::Host, &D::SetHost)
             .Shown(erHost, ComputerRow<D>(SHostRow, SHostTitle), 0),
         Setting<D>(QStringLiteral("Address"), QString(), &D::Address, &D::SetAddress)
             .Shown(erAddress, TextRow<D>(SAddressRow), 1),
         Setting<D>(QStringLiteral("InterceptGuid"), QString(), &D::InterceptGuid, &D::SetInterceptGuid)
             .Shown(erInterceptGuid, TextRow<D>(SInterceptRow), 3),
         Setting<D>(QStringLiteral("Port"), 211, &D::Port, &D::SetPort)
             .Shown(erPort, RangeRow<D>(SPortRow, 0, 65535), 2)}};
    return t;
}

const TEngineSettings<TLinkedWebDatabase>& TLinkedWebDatabase::Settings()
{
    using D = TLinkedWebDatabase;
    // The password is the one entry with its own reader and writer, and the scrambling happens
    // only there. The getter, the setter and the page row work with the plain value.
    static const TEngineSettings<D> t{
        QStringLiteral("Web"),
        erWebGroup,
        {Setting<D>(QStringLiteral("Agent"), QString(), &D::Agent, &D::SetAgent)
             .Shown(erAgent, TextRow<D>(SAgentRow), 5),
         Setting<D>(QStringLiteral("Proxy"), QString(), &D::Proxy, &D::SetProxy)
             .Shown(erProxy, TextRow<D>(SProxyRow), 3),
         Setting<D>(QStringLiteral("ProxyByPass"), QString(), &D::ProxyByPass, &D::SetProxyByPass)
             .Shown(erProxyByPass, TextRow<D>(SProxyByPassRow), 4),
         Setting<D>(QStringLiteral("URL"), QString(), &D::URL, &D::SetURL).Shown(erURL, TextRow<D>(SURLRow), 0),
         Setting<D>(QStringLiteral("UserName"), QString(), &D::UserName, &D::SetUserName)
             .Shown(erUserName, TextRow<D>(SUserRow), 1),
         // Stored scrambled; the older plain item still reads.
         Setting<D>(QStringLiteral("PasswordHash"), QString(), &D::Password, &D::SetPassword)
             .Shown(erPassword, PasswordRow<D>(SPasswordRow), 2)
             .StoredAs(
                 [](TPropertyStream& s, const TEngineValue& v) {
                     // Only the scrambled item is written, so data loaded from the older plain
                     // item takes the new form when it is saved. The steps must stay the mirror
                     // image of readWebPassword.
                     s.WriteString(QStringLiteral("PasswordHash"),
                                   FromAnsi(ScramblePassword(ToAnsi(std::get<QString>(v)))), QString());
                 },
                 [](TPropertyStream& s) { return TEngineValue(readWebPassword(s)); })}};
    return t;
}

// Compiles all members of the settings template for each class with a table. The second argument
// must be the same base as in the class's declaration, otherwise a different, unused type is
// instantiated.
template class TEngineSettingsOf<TLinkedBDEDatabase, TLinkedEngineDatabase>;
template class TEngineSettingsOf<TLinkedADODatabase, TLinkedEngineDatabase>;
template class TEngineSettingsOf<TLinkedRDSDatabase, TLinkedEngineDatabase>;
template class TEngineSettingsOf<TLinkedDispatchDatabase, TLinkedRemoteDatabase>;
template class TEngineSettingsOf<TLinkedDCOMDatabase, TLinkedDispatchDatabase>;
template class TEngineSettingsOf<TLinkedOLEnterpriseDatabase, TLinkedDispatchDatabase>;
template class TEngineSettingsOf<TLinkedSocketDatabase, TLinkedDispatchDatabase>;
template class TEngineSettingsOf<TLinkedWebDatabase, TLinkedDispatchDatabase>;

// --- Class records -----------------------------------------------------------------------------

const TLinkedDatabaseClass& LinkedBDEDatabaseClass()
{
    // Built on the first call, so a record can take the address of its parent or query class
    // whatever the order of start-up. Later calls return the same object, whose address can stand
    // for the class.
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
    // RDS offers no picking of server items, hence the false, yet its queries use the ADO query
    // class.
    static const TLinkedDatabaseClass c =
        makeClass<TLinkedRDSDatabase>("TLinkedRDSDatabase", &LinkedDatabaseBaseClass(), 1521, "RDS",
                                      QStringLiteral("RDS-соединение"), false, &LinkedADOQueryClass());
    return c;
}
const TLinkedDatabaseClass& LinkedRemoteDatabaseClass()
{
    // Filled by hand and without a creator: the record exists as the parent of others and cannot
    // make a database.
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
    // Also only a parent, one step below the remote record; the DCOM, OLEnterprise, socket and web
    // records point to it.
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
    // The null means that this kind has no query class; the OLEnterprise, socket and web records
    // below do the same.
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
    // Each database class is registered before the item classes that belong to it.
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
    // RDS shares the ADO dataset's record, so the same item class is registered under two
    // databases.
    RegisterLinkedDatabaseItemClass(&LinkedRDSDatabaseClass(), &LinkedADODatasetClass());
    RegisterLinkedDatabaseClass(&LinkedDCOMDatabaseClass());
    RegisterLinkedDatabaseClass(&LinkedSocketDatabaseClass());
    RegisterLinkedDatabaseClass(&LinkedWebDatabaseClass());
    RegisterLinkedDatabaseClass(&LinkedOLEnterpriseDatabaseClass());
    // Registered once, under the remote record, which the DCOM, socket, web and OLEnterprise
    // records all reach through their parents. The remote and dispatch records are not registered
    // as databases themselves, since they have no creator.
    RegisterLinkedDatabaseItemClass(&LinkedRemoteDatabaseClass(), &LinkedClientDatasetClass());
}
