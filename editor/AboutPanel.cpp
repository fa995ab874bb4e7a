/*
 * Builds a small fixed-size panel from a picture, a title label and a web link. The constructor
 * configures the children, and its final resize places them through resized(). Painting only puts
 * the picture behind them.
 */
#include "editor/AboutPanel.h"

#include "editor/EmbeddedImages.h"

#include "BinaryData.h"
#include "editor/Palette.h"

AboutPanel::AboutPanel() : labelTitle("labelTitle", TRANS("Sferavox HD v1.3"))
{
    using namespace juce;
    labelTitle.setFont(Font(18.0f, Font::plain));
    labelTitle.setJustificationType(Justification::centred);
    labelTitle.setEditable(false, false, false);
    labelTitle.setColour(Label::textColourId, Colour(Palette::text));
    labelTitle.setColour(TextEditor::textColourId, Colours::black);
    labelTitle.setColour(TextEditor::backgroundColourId, Colour(Palette::clear));
    addAndMakeVisible(labelTitle);

    const String address = getMakerWebAddress();
    // The visible text drops the scheme and trailing slashes; the link target and tooltip keep the
    // full address.
    hyperlinkWebsite.setButtonText(TRANS(address.fromFirstOccurrenceOf("://", false, false).trimCharactersAtEnd("/")));
    hyperlinkWebsite.setURL(URL(address));
    hyperlinkWebsite.setTooltip(TRANS(address));
    hyperlinkWebsite.setColour(HyperlinkButton::textColourId, Colour(Palette::websiteLink));
    hyperlinkWebsite.setFont(Font(14.0f, Font::plain), true, Justification::centred);
    addAndMakeVisible(hyperlinkWebsite);

    backgroundPicture = loadEmbeddedImage("welcome_png");

    // Setting the size triggers resized(), so the children must already be configured here.
    setSize(220, 325);
}

juce::String AboutPanel::getMakerWebAddress()
{
#ifdef JucePlugin_ManufacturerWebsite
    const juce::String address(JucePlugin_ManufacturerWebsite);
    // A macro defined as an empty string falls through to the built-in address.
    if (address.isNotEmpty())
        return address;
#endif
    return "https://brightfold.example.com";
}

void AboutPanel::paint(juce::Graphics& g)
{
    // Images are drawn with the current colour's opacity, so an opaque colour shows the picture at
    // full strength.
    g.setColour(juce::Colours::black);
    if (backgroundPicture.isValid())
        g.drawImageAt(backgroundPicture, 0, 0);
}

void AboutPanel::resized()
{
    labelTitle.setBounds(22, 55, 175, 52);
    hyperlinkWebsite.setBounds(26, 239, 168, 22);
}
