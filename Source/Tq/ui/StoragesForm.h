// The form side of the settings storages: a top-level widget seen through IStorageForm, with an
// event filter that puts a storage's handlers in front of the form's show, close and hide.
#pragma once
#include "StorageServices.h"

class QObject;

// Wraps an owner that is a top-level widget; none for any other owner.
std::unique_ptr<IStorageForm> MakeStorageForm(QObject* owner);
// The unit's start-up step: storages created from now on reach their forms.
void InitializeStoragesForm();
