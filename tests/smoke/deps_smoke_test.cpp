/*
 * Proves that the two inference libraries link and run, by putting eight floats through a small
 * ONNX model and by starting and stopping the llama.cpp backend.
 */
#include <gtest/gtest.h>
#include <llama.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdlib>
#include <string>

TEST(DependencySmoke, OnnxRuntimeRunsAGeneratedModel)
{
    const char* model = TOLVAN_SMOKE_MODEL;
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(std::string(Ort::GetVersionString()), "1.21.0");

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, model, options);

    std::array<float, 8> input = {0, 1, 2, 3, -1, -0.5f, 10, 100};
    std::array<int64_t, 2> shape = {2, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the memory of input instead of copying it, so the array must outlive Run.
    // The 2 by 4 shape has to multiply out to its 8 elements.
    Ort::Value x = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &x, 1, out_names, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const float* y = outputs[0].GetTensorData<float>();
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The model computes 2x + 1 for each element: -0.5 gives 0 and 100 gives 201.
        EXPECT_FLOAT_EQ(y[i], input[i] * 2 + 1);
    }
}

TEST(DependencySmoke, LlamaCppInitialisesItsBackend)
{
    llama_backend_init();
    const std::string info = llama_print_system_info();
    EXPECT_NE(info.find("CPU"), std::string::npos) << info;
    EXPECT_GT(llama_max_devices(), 0u);
    llama_backend_free();
}
