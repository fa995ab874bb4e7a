#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The "about" panel: a picture with the product's name and version and a link to
// the maker's web site. It has no connection to the processor. The picture is an
// opaque card of 220 x 268 (at the window's y = 30 it ends above the knob
// captions); the panel's 220 x 325 area takes every click, also the unpainted
// strip below the card.
//
// Threads: message thread only.
class AboutPanel : public juce::Component
{
public:
    AboutPanel();

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The maker's web address (the plug-in's company web site setting).
    static juce::String getMakerWebAddress();

private:
    juce::Label labelTitle;
    juce::HyperlinkButton hyperlinkWebsite;
    juce::Image backgroundPicture;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutPanel)
};
