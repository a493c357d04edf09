// Where the visual calculator keeps its expression history between runs. The settings storage
// plugs in its registry-backed implementation at start-up; until then an in-memory one serves.
#pragma once
#include <QString>
#include <QStringList>

class ICalculatorHistoryStorage {
public:
    virtual ~ICalculatorHistoryStorage() = default;
    // The stored items of Key (an empty key is the system's own), most recent first.
    virtual QStringList LoadHistory(const QString& key) = 0;
    // Replaces the stored items of Key.
    virtual void SaveHistory(const QString& key, const QStringList& items) = 0;
};

// Sets the storage (null restores the in-memory default); the caller keeps it alive.
void SetCalculatorHistoryStorage(ICalculatorHistoryStorage* storage);
ICalculatorHistoryStorage& CalculatorHistoryStorage();
