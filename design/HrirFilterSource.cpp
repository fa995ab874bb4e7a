/*
 * Adapts the filter designer to the engine's interface: a design run leaves its filters in the
 * designer, where the getters read them until release().
 */
#include "design/HrirFilterSource.h"

#include "design/DirectionalHrtfsDesign.h"

// The other methods dereference hrirs unchecked, so a null argument must become an empty set here.
HrirFilterSource::HrirFilterSource(std::unique_ptr<HrirSet> set) : hrirs(set != nullptr ? std::move(set) : std::make_unique<HrirSet>()) {}

CustomFilterSource::Result HrirFilterSource::design(int sampleRate, int order, CustomDesign method) noexcept
{
    switch (designer.design(*hrirs, sampleRate, order, method))
    {
        case DecoderFilterDesigner::designed:
            return designed;
        case DecoderFilterDesigner::silent:
            return silent;
        case DecoderFilterDesigner::implausible:
            return implausible;
        case DecoderFilterDesigner::outOfMemory:
            break;
    }
    // Reached for outOfMemory and for any value the switch does not list.
    return outOfMemory;
}

std::unique_ptr<DirectionalHrtfs> HrirFilterSource::makeDirectionalHrtfs() noexcept
{
    return DirectionalHrtfsDesign::build(*hrirs);
}
