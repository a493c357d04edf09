// What the projections need from the layers above them: their rows in the property inspector.
// The inspector's rows are widgets, so the map view library builds and applies them and sets the
// service at start-up; without it a projection shows no rows and ignores edits.
#pragma once

class TProjection;
class TProperties;
class TProperty;

class IProjectionPropertyServices {
public:
    virtual ~IProjectionPropertyServices() = default;
    // Adds the projection's rows (by its class) to the inspector.
    virtual void FillProperties(TProjection& projection, TProperties& properties) = 0;
    // Applies an edited row, recognised by its first identifier.
    virtual void PropertyChanged(TProjection& projection, TProperty& row) = 0;
};

// Set by the layer above (null removes it); the previous one is answered.
IProjectionPropertyServices* SetProjectionPropertyServices(IProjectionPropertyServices* services);
IProjectionPropertyServices* ProjectionPropertyServices();
