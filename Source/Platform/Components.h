// Components: objects with an owner that frees them, and free notification, through which
// one component learns that another it refers to is being destroyed.
#pragma once
#include <QString>
#include <vector>

enum class TOperation { opInsert, opRemove };

class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    QString Name;

    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const;
    // Takes ownership of the component (it leaves its previous owner).
    void InsertComponent(TComponent* component);
    // Gives ownership up; the component then has no owner.
    void RemoveComponent(TComponent* component);

    // Asks to be told (Notification with opRemove) when the component is destroyed. Symmetric:
    // the component is also told when this one goes.
    void FreeNotification(TComponent* component);
    void RemoveFreeNotification(TComponent* component);

    bool IsDestroying() const { return destroying_; }

protected:
    // The owner hears of every component it owns being inserted and removed, and every
    // component hears of the destruction of those it asked about.
    virtual void Notification(TComponent* component, TOperation operation);
    // Descendants call this first in their destructors so that notifications go out while the
    // whole object still exists.
    void Destroying();

private:
    TComponent* owner_ = nullptr;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
    bool destroying_ = false;
    bool notified_ = false;
};
