#pragma once

#include "design/FilterDesign.h"
#include "design/HrirRecord.h"
#include "engine/CustomFilterSource.h"

#include <memory>

// The engine's custom filter source over a listener's HRIR set: each design is
// a DecoderFilterDesigner run on the set it owns, for input orders 1..7.
//
// Threads: none of its own; one thread at a time (the engine calls it under its
// loader mutex). It owns the set, which nobody modifies once it is handed over,
// and the designer's work buffers (about 20 MB; up to 41 MB at seventh order)
// from a design until release(); a directional model it makes belongs to the
// caller.
class HrirFilterSource : public CustomFilterSource
{
public:
    // nullptr counts as an empty set.
    explicit HrirFilterSource(std::unique_ptr<HrirSet> set);

    Result design(int sampleRate, int order, CustomDesign method) noexcept override;
    const float* getFilters() const noexcept override { return designer.getFilters(); }
    int getLength() const noexcept override { return designer.getLength(); }
    int getFilterStride() const noexcept override { return DecoderFilterDesigner::filterStride; }
    // 16 for sets of third order and below (the engine's 16-channel layout,
    // channels above the order zero); (order + 1)^2 for a magnitude-least-squares
    // set of order 4..7. A classic design is third order at most.
    int getChannelCount() const noexcept override { return designer.getChannelCount(); }
    void release() noexcept override { designer.release(); }
    int getMeasurementCount() const noexcept override { return hrirs->getNumMeasurements(); }
    // DirectionalHrtfsDesign::build over the set.
    std::unique_ptr<DirectionalHrtfs> makeDirectionalHrtfs() noexcept override;

    const HrirSet& getHrirSet() const noexcept { return *hrirs; }

private:
    std::unique_ptr<HrirSet> hrirs; // never null
    DecoderFilterDesigner designer;
};
