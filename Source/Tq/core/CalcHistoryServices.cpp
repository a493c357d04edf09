// The in-memory default of the calculator history storage.
#include "CalcHistoryServices.h"

#include <map>

namespace {

// Keeps each key's list in a map that lives as long as the process, and hands this object out
// whenever no other storage is set.
class TMemoryHistoryStorage final : public ICalculatorHistoryStorage {
public:
    QStringList LoadHistory(const QString& key) override
    {
        const auto it = items_.find(key);
        // A key that was never saved gives an empty list, not an error.
        return it == items_.end() ? QStringList() : it->second;
    }
    void SaveHistory(const QString& key, const QStringList& items) override { items_[key] = items; }

private:
    std::map<QString, QStringList> items_;
};

TMemoryHistoryStorage g_memoryStorage;
ICalculatorHistoryStorage* g_storage = nullptr;

} // namespace

void SetCalculatorHistoryStorage(ICalculatorHistoryStorage* storage) { g_storage = storage; }

ICalculatorHistoryStorage& CalculatorHistoryStorage() { return g_storage ? *g_storage : g_memoryStorage; }
