// The projections' rows in the property inspector: the 58 row identifiers, the rows of every
// projection class, the application of an edited row and the remembered parameter values an edit
// updates. Installed as the projection property services at start-up.
#pragma once
#include <array>
#include <cstdint>

class TProjection;
class TProperties;
class TProperty;

// Positions in the identifier array; a row's first identifier says which parameter it edits.
enum TProjectionPropertyIndex : int {
    ppSphereGroup = 0,
    ppEllipsoidGroup = 1,
    ppPoleGroup = 2,
    ppParamsGroup = 3,
    ppCoefficientsGroup = 4,
    // 5..14: the catalogue's own groups.
    ppProjectionPointsGroup = 5,
    ppOwnCoefficientsGroup = 6,
    ppDivisorGroup = 7,
    ppPerspectiveGroup = 8,
    ppAreaGroup = 9,
    ppDisplayGroup = 10,
    ppCellsGroup = 11,
    ppVectorsGroup = 12,
    ppVectorRowGroup = 13,
    ppRotationGroup = 14,
    ppEllipsoid = 15,
    ppEllipsoidA = 16,
    ppEllipsoidB = 17,
    ppSphere = 18,
    ppSphereRadius = 19,
    ppCentralMeridian = 20,
    ppLeftMeridian = 21,
    ppRightMeridian = 22,
    ppScaleFactor = 23,
    ppRotation = 24,
    ppStandardParallel = 25,
    ppSouthParallel = 26,
    ppNorthParallel = 27,
    ppK1 = 28,
    ppK2 = 29,
    ppFrontPoint = 30,
    ppBackPoint = 31,
    ppPolarRadius = 32,
    ppOriginGroup = 33,
    ppOffsetX = 34,
    ppOffsetY = 35,
    ppMatrixGroup = 36,
    ppP11 = 37,
    ppP12 = 38,
    ppP21 = 39,
    ppP22 = 40,
    ppP31 = 41,
    ppP32 = 42,
    ppP33 = 43,
    ppRotateAngle = 44,
    ppFurther1 = 45,
    ppFurther2 = 46,
    ppPoleLatitude = 47,
    ppPoleLongitude = 48,
    ppLinearInterpolation = 49,
    ppXmin = 50,
    ppXmax = 51,
    ppYmin = 52,
    ppYmax = 53,
    ppCellsX = 54,
    ppCellsY = 55,
    ppVectorX = 56,
    ppVectorY = 57,
    ppCount = 58
};

// The identifiers drawn at start-up (all zero before it).
const std::array<std::int32_t, ppCount>& ProjectionPropertyIds();
std::int32_t ProjectionPropertyId(TProjectionPropertyIndex index);

// Stores an edited row's value in the remembered value of its identifier.
void RememberProjectionValue(const TProperty& row);

// What TProjection::FillProperties / PropertyChanged do once the services are installed.
void FillProjectionProperties(TProjection& projection, TProperties& properties);
void ProjectionPropertyChanged(TProjection& projection, TProperty& row);

// Start-up: draws the 58 identifiers in order and installs the services; shutdown removes them.
void InitializeProjctnsGui();
void FinalizeProjctnsGui();
