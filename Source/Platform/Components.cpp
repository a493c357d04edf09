/*
 * Keeps two relations between components: ownership, where an owner deletes what it holds, and
 * free-notification links, recorded in the lists of both sides. Destruction first tells the linked
 * components, then deletes the owned ones and finally leaves the owner's list. All links are raw
 * pointers, so each end must be erased when the other goes.
 */
#include "Components.h"

#include "SysUtils.h"

#include <algorithm>

namespace {
void eraseOne(std::vector<TComponent*>& list, TComponent* c)
{
    auto it = std::find(list.begin(), list.end(), c);
    if (it != list.end())
        list.erase(it);
}
} // namespace

TComponent::TComponent(TComponent* owner)
{
    if (owner)
        owner->InsertComponent(this);
}

TComponent::~TComponent()
{
    Destroying();
    // Owned components go last first; each leaves the list as it is destroyed.
    while (!components_.empty()) {
        // Unlinked before the delete, so the child's destructor finds no owner and does not call
        // RemoveComponent back; this owner gets no opRemove for it.
        TComponent* c = components_.back();
        components_.pop_back();
        c->owner_ = nullptr;
        delete c;
    }
    if (owner_)
        owner_->RemoveComponent(this);
}

void TComponent::Destroying()
{
    destroying_ = true;
    if (notified_)
        return;
    // Set before the loop, so a repeated call, such as the base destructor's after a descendant's,
    // sends nothing again.
    notified_ = true;
    // A receiver may drop its own link while being told; work on a copy.
    const std::vector<TComponent*> notifies = freeNotifies_;
    for (TComponent* c : notifies) {
        // A component destroyed by an earlier receiver has erased itself from the live list, so
        // its stale pointer in the copy is skipped.
        if (std::find(freeNotifies_.begin(), freeNotifies_.end(), c) == freeNotifies_.end())
            continue;
        eraseOne(c->freeNotifies_, this);
        c->Notification(this, TOperation::opRemove);
    }
    freeNotifies_.clear();
}

TComponent* TComponent::Components(int index) const
{
    if (index < 0 || index >= ComponentCount())
        throw EListError(QStringLiteral("Индекс списка вне границ (%1)").arg(index));
    return components_[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component)
{
    if (!component || component->owner_ == this)
        return;
    if (component->owner_)
        component->owner_->RemoveComponent(component);
    components_.push_back(component);
    component->owner_ = this;
    Notification(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component)
{
    if (!component || component->owner_ != this)
        return;
    // Sent before unlinking, so the handler still finds the component listed and owned.
    Notification(component, TOperation::opRemove);
    eraseOne(components_, component);
    component->owner_ = nullptr;
}

void TComponent::FreeNotification(TComponent* component)
{
    if (!component || component == this)
        return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end())
        freeNotifies_.push_back(component);
    if (std::find(component->freeNotifies_.begin(), component->freeNotifies_.end(), this)
        == component->freeNotifies_.end())
        component->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component)
{
    if (!component)
        return;
    eraseOne(freeNotifies_, component);
    eraseOne(component->freeNotifies_, this);
}

void TComponent::Notification(TComponent*, TOperation) {}
