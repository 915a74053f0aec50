/*
 * Gives each editor test a fresh BrevonixProcessor and the editor that processor creates, built in
 * SetUp and destroyed editor first in TearDown. setParameter goes through the parameter's
 * normalised range and notifies the host, as a user change would; parameterValue reads the raw
 * value back.
 */
#pragma once

#include "editor/BrevonixEditor.h"
#include "shell/BrevonixProcessor.h"

#include <gtest/gtest.h>

namespace brevonix::test
{
    /** A processor with its editor, both owned by the test (the test thread is the message thread). */
    class EditorFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            processor = std::make_unique<BrevonixProcessor>();
            editor.reset (static_cast<BrevonixEditor*> (processor->createEditor()));
        }

        void TearDown() override
        {
            editor.reset();
            processor.reset();
        }

        void setParameter (const char* id, float value)
        {
            auto* parameter = processor->parameters.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        float parameterValue (const char* id) const
        {
            return processor->parameters.getRawParameterValue (id)->load();
        }

        juce::Image snapshot (float scale = 1.0f)
        {
            /* A scale of 2 renders the same bounds with twice the pixels in each direction. */
            return editor->createComponentSnapshot (editor->getLocalBounds(), true, scale);
        }

        std::unique_ptr<BrevonixProcessor> processor;
        std::unique_ptr<BrevonixEditor> editor;
    };
}
