// Settings storages in the registry. TStorageManager names the registry root of the settings
// (company, product, version, plug-in, section); TStorage remembers a form's placement, state,
// active control and listed properties, and reads and writes named settings, preferring the
// current user's value to the machine-wide one.
#pragma once
#include "CalcHistoryServices.h"
#include "Registry.h"
#include "StorageServices.h"
#include "TqProps.h"

#include <QObject>
#include <QRect>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace StorageTypes {
Q_NAMESPACE

// Where a form without a stored position goes: 9 x group + position.
enum TDefaultWindowPos : int {
    dwpMainFormCenter,
    dwpMainFormLeft,
    dwpMainFormLeftTop,
    dwpMainFormLeftBottom,
    dwpMainFormTop,
    dwpMainFormRight,
    dwpMainFormRightTop,
    dwpMainFormRightBottom,
    dwpMainFormBottom,
    dwpLastFormCenter,
    dwpLastFormLeft,
    dwpLastFormLeftTop,
    dwpLastFormLeftBottom,
    dwpLastFormTop,
    dwpLastFormRight,
    dwpLastFormRightTop,
    dwpLastFormRightBottom,
    dwpLastFormBottom,
    dwpDesktopCenter,
    dwpDesktopLeft,
    dwpDesktopLeftTop,
    dwpDesktopLeftBottom,
    dwpDesktopTop,
    dwpDesktopRight,
    dwpDesktopRightTop,
    dwpDesktopRightBottom,
    dwpDesktopBottom,
    dwpWorkAreaCenter,
    dwpWorkAreaLeft,
    dwpWorkAreaLeftTop,
    dwpWorkAreaLeftBottom,
    dwpWorkAreaTop,
    dwpWorkAreaRight,
    dwpWorkAreaRightTop,
    dwpWorkAreaRightBottom,
    dwpWorkAreaBottom,
};
Q_ENUM_NS(TDefaultWindowPos)

enum TStorageOption : int { soState = 1, soPosition = 2, soActiveControl = 4 };
Q_DECLARE_FLAGS(TStorageOptions, TStorageOption)
Q_FLAG_NS(TStorageOptions)

} // namespace StorageTypes
Q_DECLARE_OPERATORS_FOR_FLAGS(StorageTypes::TStorageOptions)

using StorageTypes::TDefaultWindowPos;
using StorageTypes::TStorageOption;
using StorageTypes::TStorageOptions;
using enum StorageTypes::TDefaultWindowPos;
using enum StorageTypes::TStorageOption;

class TStorageManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Company READ Company WRITE SetCompany)
    Q_PROPERTY(QString Product READ Product WRITE SetProduct)
    Q_PROPERTY(QString Version READ Version WRITE SetVersion)
    Q_PROPERTY(QString ManagerName READ ManagerName WRITE SetManagerName)
    Q_PROPERTY(QString Plugin READ Plugin WRITE SetPlugin)
    Q_PROPERTY(QString Section READ Section WRITE SetSection)
    Q_PROPERTY(bool StoreToLocalMachine READ StoreToLocalMachine WRITE SetStoreToLocalMachine)
public:
    explicit TStorageManager(QObject* owner = nullptr);
    ~TStorageManager() override;

    const QString& Company() const { return company_; }
    const QString& Product() const { return product_; }
    const QString& Version() const { return version_; }
    const QString& ManagerName() const { return managerName_; }
    const QString& Plugin() const { return plugin_; }
    const QString& Section() const { return section_; }
    bool StoreToLocalMachine() const { return storeToLocalMachine_; }
    // The writers raise Exception with the rejected value when it is not allowed.
    void SetCompany(const QString& value);
    void SetProduct(const QString& value);
    void SetVersion(const QString& value);
    void SetManagerName(const QString& value);
    void SetPlugin(const QString& value);
    void SetSection(const QString& value);
    void SetStoreToLocalMachine(bool value) { storeToLocalMachine_ = value; }

    // "Software\Company\Product\" [Version\] [with the flag: "Plug-ins\Plugin\" Section\].
    QString GetRegistryPath(bool withPluginAndSection) const;

private:
    QString company_ = QStringLiteral("Company");
    QString product_ = QStringLiteral("Product");
    QString version_;
    QString managerName_;
    QString plugin_;
    QString section_;
    bool storeToLocalMachine_ = false;
};

// The process's storage managers in creation order.
const std::vector<TStorageManager*>& StorageManagerList();
// The unit's shutdown step: frees every manager still alive.
void FinalizeStorages();

class TStorage : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool Active READ Active WRITE SetActive)
    Q_PROPERTY(bool Plugin READ Plugin WRITE SetPlugin)
    Q_PROPERTY(QString ManagerName READ ManagerName WRITE SetManagerName)
    Q_PROPERTY(StorageTypes::TStorageOptions Options READ Options WRITE SetOptions)
    Q_PROPERTY(QStringList StoredProps READ StoredPropsText WRITE SetStoredPropsText)
    Q_PROPERTY(StorageTypes::TDefaultWindowPos DefaultWindowPos READ DefaultWindowPos WRITE SetDefaultWindowPos)
public:
    using TNotifyEvent = std::function<void(TStorage* sender)>;
    using TGetDefaultWindowPosEvent = std::function<void(TStorage* sender, QRect& windowPos)>;
    using TGetDefaultWindowStateEvent = std::function<void(TStorage* sender, TWindowState& windowState)>;
    using TStorateFilterFunc = std::function<void(TStorage* sender, bool& proceed)>;

    // The owner is the form whose state is kept; none for a storage of named settings only.
    explicit TStorage(QObject* owner = nullptr);
    ~TStorage() override;

    bool Active() const { return active_; }
    void SetActive(bool value) { active_ = value; }
    bool Plugin() const { return plugin_; }
    void SetPlugin(bool value) { plugin_ = value; }
    // Empty when no living manager bears the name.
    QString ManagerName() const;
    // Only the name of an existing manager is taken; anything else leaves it empty.
    void SetManagerName(const QString& value);
    TStorageOptions Options() const { return options_; }
    void SetOptions(TStorageOptions value) { options_ = value; }
    TDefaultWindowPos DefaultWindowPos() const { return defaultWindowPos_; }
    void SetDefaultWindowPos(TDefaultWindowPos value) { defaultWindowPos_ = value; }
    // Lines "Component.Property", each bound to its component of the owner when it exists.
    TStoredLines& StoredProps() { return storedProps_; }
    QStringList StoredPropsText() const;
    void SetStoredPropsText(const QStringList& lines);

    QString SectionName;  // replaces the form's class name as the section when set
    QString RegistryPath; // replaces the computed path when set
    bool Saved() const { return saved_; }

    TNotifyEvent OnSave;
    TNotifyEvent OnRestore;
    TGetDefaultWindowPosEvent OnGetDefaultWindowPos;
    TGetDefaultWindowStateEvent OnGetDefaultWindowState;
    TStorateFilterFunc OnSaveFilter;
    TStorateFilterFunc OnRestoreFilter;

    // After the form's components exist (the form file was read): hooks the form's events and
    // binds the stored-property lines to their components.
    void Loaded();
    // Before the form's description is written: lines follow renamed components.
    void WriteState();

    void SaveFormState();
    void RestoreFormState();
    virtual void AfterSave();
    virtual void AfterRestore();

    QString ReadString(const QString& section, const QString& ident, const QString& defaultValue);
    int ReadInteger(const QString& section, const QString& ident, int defaultValue);
    void WriteString(const QString& section, const QString& ident, const QString& value);
    void WriteInteger(const QString& section, const QString& ident, int value);
    QString ReadFormString(const QString& ident, const QString& defaultValue)
    {
        return ReadString(FormSectionName(), ident, defaultValue);
    }
    int ReadFormInteger(const QString& ident, int defaultValue)
    {
        return ReadInteger(FormSectionName(), ident, defaultValue);
    }
    void WriteFormString(const QString& ident, const QString& value) { WriteString(FormSectionName(), ident, value); }
    void WriteFormInteger(const QString& ident, int value) { WriteInteger(FormSectionName(), ident, value); }

    TStorageManager* FindManager() const;
    QString EffectiveRegistryPath() const;
    QString FormSectionName() const;

    // The handlers put in front of the form's events (called by the form's hook).
    void FormShow();
    void FormCloseQuery(bool canClose);
    void FormHide();

private:
    // Lines bound to a component that is destroyed go with it.
    void BindNotifications();
    void ComponentDestroyed();
    void SavePlacement();
    void RestorePlacement(bool state, bool position);
    void WriteStoredProps();
    void ReadStoredProps();
    void FreeStores();
    TRegistryIniFile& UserStore();
    TRegistryIniFile* MachineStore();

    bool active_ = true;
    bool plugin_ = true;
    QString managerName_;
    TStorageOptions options_ = TStorageOptions(soState) | soPosition;
    TDefaultWindowPos defaultWindowPos_ = dwpMainFormCenter;
    TStoredLines storedProps_;
    bool saved_ = false;
    std::unique_ptr<IStorageForm> form_;
    std::unique_ptr<TRegistryIniFile> userStore_;
    std::unique_ptr<TRegistryIniFile> machineStore_;
    bool machineTried_ = false;
};

// The calculator history in the current user's registry store: under the history key, or for
// an empty key under the settings root followed by "Calculator"; section "History" holds
// "Count" and the items as "Item 0", "Item 1", ...
class TRegistryCalculatorHistory final : public ICalculatorHistoryStorage {
public:
    // The key path that holds the history of historyKey.
    static QString KeyPath(const QString& historyKey);
    // Items that are missing or empty are skipped; a failing store gives what was read so far.
    QStringList LoadHistory(const QString& key) override;
    // Raises ERegistryException when the store cannot be written.
    void SaveHistory(const QString& key, const QStringList& items) override;
};

// The unit's start-up step: the calculator keeps its history in the registry from now on.
void InitializeStorages();
