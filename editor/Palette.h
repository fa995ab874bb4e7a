#pragma once

#include <juce_core/juce_core.h>

// Every colour the window draws with, as ARGB words: the look-and-feel, the
// panels, the knobs and the goniometer name them from here, so one change of a
// colour reaches every place that shows it. Constant data; any thread.
namespace Palette
{
// Plain colours and their clear forms.
constexpr juce::uint32 black = 0xff000000;
constexpr juce::uint32 white = 0xffffffff;
constexpr juce::uint32 clear = 0x00000000;
constexpr juce::uint32 clearWhite = 0x00ffffff;

// The look-and-feel's family: lists, menus, buttons and text on the dark panels.
constexpr juce::uint32 accent = 0xf65ec5da;
constexpr juce::uint32 accentOpaque = 0xff5ec5da; // selected text in number fields
constexpr juce::uint32 frame = 0x33ffffff;
constexpr juce::uint32 panelBody = 0xff121417;
constexpr juce::uint32 button = 0xff2a2e33;
constexpr juce::uint32 menu = 0xff1a1d21;
constexpr juce::uint32 menuEdge = 0xff3a3f45;
constexpr juce::uint32 text = 0xfffcfcfc;
constexpr juce::uint32 disabledText = 0xff646b72;
constexpr juce::uint32 highlightedText = 0xff0e0f11;

// The options panel and the drop zone.
constexpr juce::uint32 buttonShade = 0x2d000000;
constexpr juce::uint32 buttonOn = 0x60ffffff;
constexpr juce::uint32 tickDisabled = 0x80fcfcfc;
constexpr juce::uint32 panelShadow = 0xa0000000; // the middle of the panel's edge gradient
constexpr juce::uint32 dropZoneText = 0xfff5f5f5;

// The knobs and their text boxes.
constexpr juce::uint32 gainThumb = 0xffeeeeee;
constexpr juce::uint32 knobBoxOutline = 0x00b9b9b9;   // gain and width (clear)
constexpr juce::uint32 rotaryBoxOutline = 0x00d9d9d9; // yaw, pitch and roll (clear)
constexpr juce::uint32 knobFill = 0x7ffdfdfd;
constexpr juce::uint32 knobOutline = 0xff797979;
constexpr juce::uint32 knobText = 0xffd7d7d7;
constexpr juce::uint32 knobTextBox = 0x5092928d;
constexpr juce::uint32 knobTextHighlight = 0x3affffff;
constexpr juce::uint32 valueLabel = 0xffab7a88;

// The window's header buttons and the about panel.
constexpr juce::uint32 aboutButton = 0x00bbbbff; // clear
constexpr juce::uint32 aboutButtonOn = 0x48e8e8e8;
constexpr juce::uint32 websiteLink = 0xffe10035;

// The loudness readout in the header: captions as the header's small text, values
// as the knobs' text.
constexpr juce::uint32 loudnessCaption = 0xff8c949b;
constexpr juce::uint32 loudnessValue = 0xffd7d7d7;

// The input meters' rows at orders 4..7: the groove under each bar and the
// degree's label, as the loudness captions.
constexpr juce::uint32 meterGroove = 0xff2a2e33;
constexpr juce::uint32 meterLabel = 0xff8c949b;

// The goniometer.
constexpr juce::uint32 trace = 0xffceb16f;
constexpr juce::uint32 glowEdge = 0xf65ec5da;
} // namespace Palette
