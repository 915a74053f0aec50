/*
 * Helpers that let tests drive ONNX Runtime sessions with plain float tensors and compare what
 * comes out. openSession builds a session, runSession maps a TensorMap onto the inputs the model
 * declares and copies every declared output into a new TensorMap keyed by output name, frameOf
 * cuts one time step out of such a tensor, and maxAbsDifference reduces two flat buffers to one
 * error figure. The output map of one runSession can be passed straight to another, because only
 * the names a session declares are looked up and other entries are ignored.
 */
#include "NetworkHarness.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace brevonix::test
{
    Ort::Session openSession (const Ort::Env& env, const std::string& path)
    {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads (1);
        options.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_ALL);
        return Ort::Session (env, path.c_str(), options);
    }

    // Inputs are taken by non-const reference because CreateTensor wraps each tensor's own buffer
    // instead of copying it, so the map must stay alive and unchanged until Run returns.
    TensorMap runSession (Ort::Session& session, TensorMap& inputs)
    {
        Ort::AllocatorWithDefaultOptions allocator;
        const auto info = Ort::MemoryInfo::CreateCpu (OrtArenaAllocator, OrtMemTypeDefault);

        // Names are copied into strings because the pointer from GetInputNameAllocated is released
        // with its temporary; inPointers and outPointers point into these strings, so the vectors
        // must outlive Run.
        std::vector<std::string> inNames, outNames;
        for (std::size_t i = 0; i < session.GetInputCount(); ++i)
            inNames.emplace_back (session.GetInputNameAllocated (i, allocator).get());
        for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
            outNames.emplace_back (session.GetOutputNameAllocated (i, allocator).get());

        std::vector<Ort::Value> values;
        std::vector<const char*> inPointers, outPointers;
        for (const auto& name : inNames)
        {
            auto found = inputs.find (name);
            if (found == inputs.end())
                throw std::runtime_error ("missing input " + name);
            auto& tensor = found->second;
            // Every declared input is wrapped as a float tensor with the shape stored in the map.
            values.push_back (Ort::Value::CreateTensor<float> (info, tensor.data.data(), tensor.data.size(), tensor.shape.data(), tensor.shape.size()));
            inPointers.push_back (name.c_str());
        }
        for (const auto& name : outNames)
            outPointers.push_back (name.c_str());

        // Outputs come back in the order of outPointers, which is why outputs[i] is filed under
        // outNames[i] below.
        auto outputs = session.Run (Ort::RunOptions { nullptr }, inPointers.data(), values.data(), values.size(), outPointers.data(), outPointers.size());

        TensorMap result;
        for (std::size_t i = 0; i < outputs.size(); ++i)
        {
            const auto shapeInfo = outputs[i].GetTensorTypeAndShapeInfo();
            // The data belongs to the Ort::Value, so it is copied into the result before outputs
            // is destroyed.
            const float* data = outputs[i].GetTensorData<float>();
            result[outNames[i]] = Tensor { shapeInfo.GetShape(), std::vector<float> (data, data + shapeInfo.GetElementCount()) };
        }
        return result;
    }

    // Treats the tensor as row-major [outer, frames, inner]: for shape {1, 2, 400, 96} and
    // timeAxis 2, outer = 2, frames = 400 and inner = 96, so frame 5 is the 96 floats at offset
    // 5*96 followed by the 96 at (400+5)*96.
    std::vector<float> frameOf (const Tensor& tensor, int timeAxis, int frame)
    {
        const auto axis = std::size_t (timeAxis);
        const auto product = [&] (std::size_t from, std::size_t to) {
            return std::accumulate (tensor.shape.begin() + long (from), tensor.shape.begin() + long (to), int64_t (1), std::multiplies<int64_t>());
        };
        const int64_t outer = product (0, axis), frames = tensor.shape[axis], inner = product (axis + 1, tensor.shape.size());
        if (frame < 0 || frame >= frames)
            throw std::out_of_range ("frame outside the tensor");
        std::vector<float> slice;
        slice.reserve (std::size_t (outer * inner));
        for (int64_t o = 0; o < outer; ++o)
        {
            const auto begin = tensor.data.begin() + long ((o * frames + frame) * inner);
            slice.insert (slice.end(), begin, begin + long (inner));
        }
        return slice;
    }

    // Returns infinity on a size mismatch and for any NaN difference, so the result is a finite
    // maximum or infinity and never NaN; two empty vectors give 0.
    float maxAbsDifference (const std::vector<float>& a, const std::vector<float>& b)
    {
        if (a.size() != b.size())
            return INFINITY;
        float worst = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            const float d = std::fabs (a[i] - b[i]);
            if (! (d <= worst))   // also catches NaN
                worst = std::isnan (d) ? INFINITY : d;
        }
        return worst;
    }
}
