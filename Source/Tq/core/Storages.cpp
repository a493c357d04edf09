// Settings storages: registry paths of managers, the two stores of a storage (current user and
// machine-wide), and the form-state algorithms over the form wrapper of StorageServices.h.
#include "Storages.h"

#include "ScopeCleanup.h"

#include <QPointer>

#include <algorithm>

namespace {

// Where a message has %1, the setter that raises it fills in the refused value; \r breaks the text
// into lines.
const QString SBadCompany =
    QStringLiteral("Недопустимый название компании \"%1\"\r(название не должно включать символ \"\\\")");
const QString SBadProduct =
    QStringLiteral("Недопустимый название продукта \"%1\"\r(название не должно включать символ \"\\\")");
const QString SBadVersion =
    QStringLiteral("Недопустимая версия продукта \"%1\"\r(версия не должна включать символ \"\\\")");
const QString SBadPlugin =
    QStringLiteral("Недопустимое имя встраиваемого модуля \"%1\"\r(имя не должно включать символ \"\\\")");
const QString SBadSection = QStringLiteral("Недопустимая секция в реестре \"%1\"\r(секция не должно включать символ "
                                           "\"\\\" вначале и\rв конце строки, а также двойных символов \"\\\\\")");
const QString SEmptyManagerName = QStringLiteral("Менеджер хранилищ не может иметь пустое имя");
const QString SManagerNameUsed = QStringLiteral("Имя менеджера хранилищ \"%1\" уже используется");

// Used when there is no manager and no RegistryPath. A manager left at its default company and
// product, with "Forms" added, gives the same path.
const QString kDefaultPath = QStringLiteral("Software\\Company\\Product\\Forms");
// The section of a storage that has neither a form nor a SectionName.
const QString kAbstractForm = QStringLiteral("TAbstractForm");
// The settings root when no manager names one, and what the calculator history keeps there.
const QString kDefaultSettingsRoot = QStringLiteral("Software\\Company\\Product\\");
const QString kCalculatorKey = QStringLiteral("Calculator");
const QString kHistorySection = QStringLiteral("History");
const QString kHistoryCount = QStringLiteral("Count");
// The trailing space belongs to the value name: the number follows it directly, as in "Item 0".
const QString kHistoryItem = QStringLiteral("Item ");
// Commas and spaces both separate the numbers of a stored placement; SavePlacement writes commas.
const QString kPlacementDelims = QStringLiteral(" ,");

// The list is built on first use, so a manager created during static initialisation of another
// unit still finds it ready. It does not own the managers.
std::vector<TStorageManager*>& managerList()
{
    static std::vector<TStorageManager*> list;
    return list;
}

TStorageFormFactory& formFactory()
{
    static TStorageFormFactory factory = nullptr;
    return factory;
}

// Names must differ only among managers with the same parent; managers of two different forms may
// share one. The manager itself is skipped, so its own name never counts as taken.
bool managerNameTaken(const TStorageManager* self, const QString& name)
{
    for (TStorageManager* m : managerList())
        if (m != self && m->parent() == self->parent() && m->ManagerName() == name)
            return true;
    return false;
}

// Reads the n-th number of a stored placement, counting from 1. A word that is not an integer
// counts as 0, so damaged text yields a number instead of an error.
int wordAsInt(int n, const QString& text)
{
    bool ok = false;
    const int value = GetWord(n, text, kPlacementDelims).toInt(&ok);
    return ok ? value : 0;
}

} // namespace

// Affects only storages created afterwards, because TStorage asks for the factory once, in its
// constructor.
void SetStorageFormFactory(TStorageFormFactory factory) { formFactory() = factory; }

TStorageFormFactory StorageFormFactory() { return formFactory(); }

// ---------------------------------------------------------------------------------------------
// TStorageManager

TStorageManager::TStorageManager(QObject* owner) : QObject(owner)
{
    // Takes the lowest free number among the managers of the same owner: beside StorageManager1
    // and StorageManager3 the new one becomes StorageManager2.
    for (int n = 1;; ++n) {
        const QString name = QStringLiteral("StorageManager") + QString::number(n);
        if (!managerNameTaken(this, name)) {
            managerName_ = name;
            break;
        }
    }
    // Added at the end, which keeps the list in creation order. FindManager and KeyPath rely on
    // this when they fall back to the first entry.
    managerList().push_back(this);
}

TStorageManager::~TStorageManager()
{
    // The list holds plain pointers, so a manager must leave it before it is gone; every lookup by
    // name dereferences the entries.
    auto& list = managerList();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void TStorageManager::SetCompany(const QString& value)
{
    if (value == company_)
        return;
    // An empty name would leave two backslashes in a row in GetRegistryPath, and a backslash
    // inside the name would add a key level.
    if (value.isEmpty() || value.contains(QLatin1Char('\\')))
        throw Exception(SBadCompany.arg(value));
    company_ = value;
}

void TStorageManager::SetProduct(const QString& value)
{
    if (value == product_)
        return;
    if (value.isEmpty() || value.contains(QLatin1Char('\\')))
        throw Exception(SBadProduct.arg(value));
    product_ = value;
}

void TStorageManager::SetVersion(const QString& value)
{
    if (value == version_)
        return;
    // Unlike company and product, the version may be empty; GetRegistryPath then leaves its level
    // out.
    if (value.contains(QLatin1Char('\\')))
        throw Exception(SBadVersion.arg(value));
    version_ = value;
}

void TStorageManager::SetManagerName(const QString& value)
{
    if (value == managerName_)
        return;
    if (value.isEmpty())
        throw Exception(SEmptyManagerName);
    if (managerNameTaken(this, value))
        throw Exception(SManagerNameUsed.arg(value));
    managerName_ = value;
}

void TStorageManager::SetPlugin(const QString& value)
{
    if (value == plugin_)
        return;
    if (value.contains(QLatin1Char('\\')))
        throw Exception(SBadPlugin.arg(value));
    plugin_ = value;
}

void TStorageManager::SetSection(const QString& value)
{
    if (value == section_)
        return;
    // A section may span several levels, such as A\B. A backslash at either end or a doubled one
    // would produce an empty level, since GetRegistryPath adds the closing backslash itself.
    if (value.startsWith(QLatin1Char('\\')) || value.endsWith(QLatin1Char('\\'))
        || value.contains(QLatin1String("\\\\")))
        throw Exception(SBadSection.arg(value));
    section_ = value;
}

QString TStorageManager::GetRegistryPath(bool withPluginAndSection) const
{
    QString path = QStringLiteral("Software\\") + company_ + QLatin1Char('\\') + product_ + QLatin1Char('\\');
    if (!version_.isEmpty())
        path += version_ + QLatin1Char('\\');
    if (withPluginAndSection) {
        if (!plugin_.isEmpty())
            path += QStringLiteral("Plug-ins\\") + plugin_ + QLatin1Char('\\');
        if (!section_.isEmpty())
            path += section_ + QLatin1Char('\\');
    }
    return path;
}

const std::vector<TStorageManager*>& StorageManagerList() { return managerList(); }

void FinalizeStorages()
{
    // Looks at the list afresh on each pass, because deleting a manager also deletes its QObject
    // children, and managers among them leave the list too.
    while (!managerList().empty())
        delete managerList().back(); // the destructor takes it off the list
}

// ---------------------------------------------------------------------------------------------
// TStorage

TStorage::TStorage(QObject* owner) : QObject(owner)
{
    // The wrapper stays empty without an owner, without a registered factory, or when the owner is
    // not a form. Such a storage still reads and writes named settings, while the form-state
    // methods return at once.
    if (owner && formFactory())
        form_ = formFactory()(owner);
}

TStorage::~TStorage()
{
    // Cleared first so that a form event arriving during Unhook neither saves nor restores through
    // a storage that is being destroyed.
    active_ = false;
    if (form_)
        try {
            form_->Unhook();
        } catch (...) {
            // A destructor cannot report; the form is let go whatever it raises.
        }
    FreeStores();
}

// The remembered name is only hidden, not cleared, when its manager is gone; it shows again once a
// manager of that name exists.
QString TStorage::ManagerName() const
{
    for (TStorageManager* m : managerList())
        if (m->ManagerName() == managerName_)
            return managerName_;
    return QString();
}

void TStorage::SetManagerName(const QString& value)
{
    managerName_.clear();
    for (TStorageManager* m : managerList())
        if (m->ManagerName() == value) {
            managerName_ = value;
            return;
        }
}

QStringList TStorage::StoredPropsText() const
{
    QStringList lines;
    for (const TStoredLine& line : storedProps_)
        lines << line.Text;
    return lines;
}

void TStorage::SetStoredPropsText(const QStringList& lines)
{
    storedProps_.clear();
    for (const QString& text : lines) {
        QString component, property;
        TStoredLine line{text, nullptr};
        // A line that cannot be split, or whose component is not found, is still kept, with an
        // empty object, so the text reads back unchanged.
        if (SplitStoredItem(text, component, property))
            line.Object = FindFormComponent(parent(), component);
        storedProps_.push_back(line);
    }
    BindNotifications();
}

void TStorage::BindNotifications()
{
    // Several lines may name the same component, and this runs again from Loaded; the unique
    // connection keeps it at one notification per component.
    for (const TStoredLine& line : storedProps_)
        if (line.Object)
            connect(line.Object.data(), &QObject::destroyed, this, &TStorage::ComponentDestroyed, Qt::UniqueConnection);
}

void TStorage::ComponentDestroyed()
{
    // The destroyed component's guards are already empty.
    std::erase_if(storedProps_, [](const TStoredLine& line) { return !line.Object; });
}

// Gives null only when no manager exists at all; otherwise some manager is always found, even for
// an empty or outdated name.
TStorageManager* TStorage::FindManager() const
{
    const auto& list = managerList();
    if (list.empty())
        return nullptr;
    // Managers inside the form, at any depth, go first: names are unique only among siblings, so
    // another form may own a manager of the same name.
    if (parent())
        for (TStorageManager* m : parent()->findChildren<TStorageManager*>())
            if (m->ManagerName() == managerName_)
                return m;
    for (TStorageManager* m : list)
        if (m->ManagerName() == managerName_)
            return m;
    // No manager bears the name, so the oldest one decides the path.
    return list.front();
}

// An explicit RegistryPath wins and is used as it stands. Otherwise the manager's path gets
// "Forms" added, with the plug-in and section levels included only while this storage's Plugin
// flag is on.
QString TStorage::EffectiveRegistryPath() const
{
    if (!RegistryPath.isEmpty())
        return RegistryPath;
    if (TStorageManager* m = FindManager())
        return m->GetRegistryPath(plugin_) + QStringLiteral("Forms");
    return kDefaultPath;
}

QString TStorage::FormSectionName() const
{
    if (!SectionName.isEmpty())
        return SectionName;
    return form_ ? form_->FormClassName() : kAbstractForm;
}

// Opened on first use, and the path is fixed at that moment. A later change of RegistryPath or
// manager takes effect only after FreeStores.
TRegistryIniFile& TStorage::UserStore()
{
    if (!userStore_)
        userStore_ = std::make_unique<TRegistryIniFile>(EffectiveRegistryPath(), HKEY_CURRENT_USER);
    return *userStore_;
}

TRegistryIniFile* TStorage::MachineStore()
{
    if (!machineTried_) {
        // Set before the attempt, so a failed opening is remembered and not repeated for each
        // value read.
        machineTried_ = true;
        try {
            machineStore_ = std::make_unique<TRegistryIniFile>(EffectiveRegistryPath(), HKEY_LOCAL_MACHINE);
            if (!machineStore_->Opened())
                machineStore_.reset();
        } catch (...) {
            // No readable machine-wide settings: the user's own are used alone.
            machineStore_.reset();
        }
    }
    return machineStore_.get();
}

void TStorage::FreeStores()
{
    userStore_.reset();
    machineStore_.reset();
    // Without this reset a machine-wide store would never be opened again after the first release.
    machineTried_ = false;
}

// The machine-wide value serves as the default for the user's lookup. With "A" stored machine-wide
// and nothing for the user the result is "A"; once the user has "B", it is "B".
QString TStorage::ReadString(const QString& section, const QString& ident, const QString& defaultValue)
{
    QString machineValue = defaultValue;
    if (TRegistryIniFile* machine = MachineStore())
        machineValue = machine->ReadString(section, ident, defaultValue);
    return UserStore().ReadString(section, ident, machineValue);
}

int TStorage::ReadInteger(const QString& section, const QString& ident, int defaultValue)
{
    int machineValue = defaultValue;
    if (TRegistryIniFile* machine = MachineStore())
        machineValue = machine->ReadInteger(section, ident, defaultValue);
    return UserStore().ReadInteger(section, ident, machineValue);
}

void TStorage::WriteString(const QString& section, const QString& ident, const QString& value)
{
    // Written first and outside the try block, so a failure here reaches the caller and no
    // machine-wide copy is made.
    UserStore().WriteString(section, ident, value);
    TStorageManager* manager = FindManager();
    if (manager && manager->StoreToLocalMachine())
        try {
            if (TRegistryIniFile* machine = MachineStore(); machine && machine->Writable())
                machine->WriteString(section, ident, value);
        } catch (...) {
            // The machine-wide copy is a courtesy for other users; the user's own value is written.
        }
}

// Goes through WriteString, so integers follow the same rule for the machine-wide copy and are
// stored as decimal text.
void TStorage::WriteInteger(const QString& section, const QString& ident, int value)
{
    WriteString(section, ident, QString::number(value));
}

void TStorage::Loaded()
{
    if (form_)
        form_->Hook(this);
    if (parent())
        SyncStoredList(parent(), storedProps_, true);
    // Has to follow the synchronisation, which may have bound lines to components that had no
    // connection yet.
    BindNotifications();
}

void TStorage::WriteState() { SyncStoredList(parent(), storedProps_, false); }

// Needs a form; SaveFormState checks for one before calling.
void TStorage::SavePlacement()
{
    TWindowPlacement p = form_->GetPlacement();
    if (form_->IsMdiChild() && form_->IsMinimized())
        p.Flags += 1;
    const QString section = FormSectionName();
    WriteInteger(section, QStringLiteral("Flags"), p.Flags);
    WriteInteger(section, QStringLiteral("ShowCmd"), p.ShowCmd);
    // RestorePlacement reads these words back by position: minimised x and y, then maximised x and
    // y. Minimised at (-1,-1) and maximised at (0,0) gives "-1,-1,0,0".
    WriteString(section, QStringLiteral("MinMaxPos"),
                QStringLiteral("%1,%2,%3,%4")
                    .arg(p.MinPosition.x())
                    .arg(p.MinPosition.y())
                    .arg(p.MaxPosition.x())
                    .arg(p.MaxPosition.y()));
    WriteString(section, QStringLiteral("NormPos"),
                QStringLiteral("%1,%2,%3,%4").arg(p.Left).arg(p.Top).arg(p.Right).arg(p.Bottom));
}

// Needs a form, as checked by RestoreFormState. The position is applied before the window state,
// and with both switched off the form is left untouched.
void TStorage::RestorePlacement(bool state, bool position)
{
    if (!state && !position)
        return;
    const QString section = FormSectionName();
    if (position) {
        TWindowPlacement p;
        bool placed = false;
        p.Flags = ReadInteger(section, QStringLiteral("Flags"), 0);
        const QString minMax = ReadString(section, QStringLiteral("MinMaxPos"), QString());
        // Without MinMaxPos the stored rectangle is not looked at either, and the form goes to its
        // default position.
        if (!minMax.isEmpty()) {
            p.MinPosition = QPoint(wordAsInt(1, minMax), wordAsInt(2, minMax));
            p.MaxPosition = QPoint(wordAsInt(3, minMax), wordAsInt(4, minMax));
            const QString norm = ReadString(section, QStringLiteral("NormPos"), QString());
            if (!norm.isEmpty()) {
                p.Left = wordAsInt(1, norm);
                p.Top = wordAsInt(2, norm);
                p.Right = wordAsInt(3, norm);
                p.Bottom = wordAsInt(4, norm);
                // A form of fixed size takes only its corner from the store. With 100,50,500,350
                // stored and a present size of 300 x 200 it gets 100,50,400,250.
                if (!form_->IsSizeable()) {
                    const QSize size = form_->Size();
                    p.Right = p.Left + size.width();
                    p.Bottom = p.Top + size.height();
                }
            }
            // A missing NormPos leaves both edges at 0, so this test also sends that case to the
            // default position.
            if (p.Left < p.Right) {
                form_->SetPlacement(p);
                placed = true;
            }
        }
        if (!placed) {
            // Undoes the 9 x group + position numbering. dwpWorkAreaRightTop is 33, so group 3
            // (work area) and position 6 (right top).
            const int group = int(defaultWindowPos_) / 9, where = int(defaultWindowPos_) % 9;
            const QRect ref = form_->ReferenceRect(group);
            // Right and bottom are computed from the size because QRect::right() and bottom() give
            // one less than left + width and top + height.
            const int refLeft = ref.x(), refTop = ref.y(), refRight = ref.x() + ref.width(),
                      refBottom = ref.y() + ref.height();
            const QSize size = form_->Size();
            int left = 0, top = 0;
            // Positions 1 to 3 are the left ones, 5 to 7 the right ones; 0, 4 and 8 are centred.
            // In a reference 0 to 1920 wide, a form of 400 starts at 0, 1520 or 760.
            if (where >= 1 && where <= 3)
                left = refLeft;
            else if (where >= 5 && where <= 7)
                left = refRight - size.width();
            else
                left = (refLeft + refRight - size.width()) / 2;
            // Positions 2, 4 and 6 touch the top, 3, 7 and 8 the bottom; 0, 1 and 5 are centred.
            // With a height of 1040 and a form of 300 the top is 0, 740 or 370.
            if (where == 2 || where == 4 || where == 6)
                top = refTop;
            else if (where == 3 || where == 7 || where == 8)
                top = refBottom - size.height();
            else
                top = (refTop + refBottom - size.height()) / 2;
            QRect rect(left, top, size.width(), size.height());
            // The handler receives the computed rectangle and may change it in place, size
            // included.
            if (OnGetDefaultWindowPos)
                OnGetDefaultWindowPos(this, rect);
            TWindowPlacement d;
            d.Left = rect.x();
            d.Top = rect.y();
            d.Right = rect.x() + rect.width();
            d.Bottom = rect.y() + rect.height();
            form_->SetPlacement(d);
        }
    }
    if (state) {
        // The default -1 marks a form with no stored state. Only then is the handler asked;
        // without a handler the form opens in the normal state, as it does for values not listed
        // below.
        const int showCmd = ReadInteger(section, QStringLiteral("ShowCmd"), -1);
        TWindowState ws = wsNormal;
        if (showCmd == -1 && OnGetDefaultWindowState)
            OnGetDefaultWindowState(this, ws);
        else if (showCmd == 2 || showCmd == 6)
            ws = wsMinimized;
        else if (showCmd == 3)
            ws = wsMaximized;
        form_->SetWindowState(ws);
    }
    form_->Repaint();
}

void TStorage::WriteStoredProps()
{
    if (!form_)
        return;
    try {
        TPropsStorage props;
        props.Section = FormSectionName();
        // Each property goes through WriteString, so it gets the machine-wide copy as well. The
        // callback may capture this because props lives only inside the block.
        props.OnWriteValue = [this](const QString& section, const QString& item, const QString& value) {
            WriteString(section, item, value);
        };
        props.SavePropertyList(parent(), storedProps_);
    } catch (...) {
        // Values already written stay; the rest of the save goes on.
    }
}

void TStorage::ReadStoredProps()
{
    if (!form_)
        return;
    try {
        TPropsStorage props;
        props.Section = FormSectionName();
        // Reading through ReadString lets a property fall back to the machine-wide value when the
        // user has none.
        props.OnReadValue = [this](const QString& section, const QString& item, const QString& defaultValue) {
            return ReadString(section, item, defaultValue);
        };
        props.LoadPropertyList(parent(), storedProps_);
    } catch (...) {
        // Stored properties that no longer fit the form are left at their defaults.
    }
}

// Stored properties are written before OnSave runs, so the handler can still overwrite them. The
// filter is asked only when OnSave is set, and saving proceeds unless it clears the flag.
void TStorage::AfterSave()
{
    WriteStoredProps();
    if (OnSave) {
        bool proceed = true;
        if (OnSaveFilter)
            OnSaveFilter(this, proceed);
        if (proceed)
            OnSave(this);
    }
}

// Mirrors AfterSave: the handler runs after the stored properties are loaded and therefore sees
// the restored values.
void TStorage::AfterRestore()
{
    ReadStoredProps();
    if (OnRestore) {
        bool proceed = true;
        if (OnRestoreFilter)
            OnRestoreFilter(this, proceed);
        if (proceed)
            OnRestore(this);
    }
}

void TStorage::SaveFormState()
{
    if (!form_)
        return;
    // Keeps both stores open for the whole save, including the OnSave handler, and releases them
    // at the end so that the next run picks up a changed path or manager.
    const auto freeStores = OnScopeExit([this] { FreeStores(); });
    SavePlacement();
    if (options_.testFlag(soActiveControl)) {
        const QString control = form_->ActiveControlName();
        // With no focused control the name stored earlier stays in place.
        if (!control.isEmpty())
            WriteFormString(QStringLiteral("ActiveControl"), control);
    }
    AfterSave();
    // Set last: a save broken off by an exception leaves the flag as it was, so FormHide may still
    // try again.
    saved_ = true;
}

void TStorage::RestoreFormState()
{
    if (!form_)
        return;
    const auto freeStores = OnScopeExit([this] { FreeStores(); });
    // Starts a new round: from now on a hide without a preceding close saves the state again.
    saved_ = false;
    RestorePlacement(options_.testFlag(soState), options_.testFlag(soPosition));
    AfterRestore();
    // Focus comes last because FocusControl takes only a visible, enabled control, and the stored
    // properties or OnRestore may have changed that.
    if (options_.testFlag(soActiveControl)) {
        const QString control = ReadFormString(QStringLiteral("ActiveControl"), QString());
        if (!control.isEmpty())
            form_->FocusControl(control);
    }
}

void TStorage::FormShow()
{
    if (active_)
        RestoreFormState();
}

// A refused close saves nothing, as the form stays open.
void TStorage::FormCloseQuery(bool canClose)
{
    if (active_ && canClose)
        SaveFormState();
}

void TStorage::FormHide()
{
    // Closing has usually saved already through FormCloseQuery; this covers a form that is hidden
    // without being closed, and avoids saving twice.
    if (active_ && !saved_)
        SaveFormState();
}

// --- calculator history ----------------------------------------------------------------------

QString TRegistryCalculatorHistory::KeyPath(const QString& historyKey)
{
    if (!historyKey.isEmpty())
        return historyKey;
    const auto& managers = StorageManagerList();
    // The oldest manager supplies the root, without plug-in and section. It ends in a backslash,
    // so by default the key is Software\Company\Product\Calculator.
    const QString root = managers.empty() ? kDefaultSettingsRoot : managers.front()->GetRegistryPath(false);
    return root + kCalculatorKey;
}

QStringList TRegistryCalculatorHistory::LoadHistory(const QString& key)
{
    QStringList result;
    try {
        TRegistryIniFile store(KeyPath(key), HKEY_CURRENT_USER);
        const int count = store.ReadInteger(kHistorySection, kHistoryCount, 0);
        // Only the items present are visited, so a damaged huge count costs nothing.
        std::vector<int> present;
        for (const QString& name : store.ReadSection(kHistorySection)) {
            // Case is ignored because registry value names are not case-sensitive.
            if (!name.startsWith(kHistoryItem, Qt::CaseInsensitive))
                continue;
            const QString digits = name.mid(kHistoryItem.size());
            bool ok = false;
            const int n = digits.toInt(&ok);
            // The number must be below the count and written in its plain form. With a count of 3,
            // "Item 2" is taken, while "Item 3" and "Item 02" are not.
            if (ok && n >= 0 && n < count && QString::number(n) == digits)
                present.push_back(n);
        }
        // The names need not come in numeric order, and as text "Item 10" would come before "Item
        // 2"; sorting the numbers restores the saved order.
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        for (int n : present) {
            const QString item = store.ReadString(kHistorySection, kHistoryItem + QString::number(n), QString());
            if (!item.isEmpty())
                result.append(item);
        }
    } catch (const std::exception&) {
        // A store that fails midway gives the items read so far.
    }
    return result;
}

// Unlike LoadHistory, nothing is caught here, so the caller learns of a failed write.
void TRegistryCalculatorHistory::SaveHistory(const QString& key, const QStringList& items)
{
    TRegistryIniFile store(KeyPath(key), HKEY_CURRENT_USER);
    // Erasing first removes leftovers of a longer list: after five items, saving two leaves no
    // "Item 2" to "Item 4" behind.
    store.EraseSection(kHistorySection);
    store.WriteInteger(kHistorySection, kHistoryCount, static_cast<int>(items.size()));
    for (qsizetype n = 0; n < items.size(); ++n)
        store.WriteString(kHistorySection, kHistoryItem + QString::number(n), items[n]);
}

void InitializeStorages()
{
    // Static because the calculator is handed its address, which has to stay valid after this
    // function returns.
    static TRegistryCalculatorHistory history;
    SetCalculatorHistoryStorage(&history);
}
