#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // The framework's message manager exists for the whole run, as in a host.
    juce::ScopedJuceInitialiser_GUI juceSystem;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
