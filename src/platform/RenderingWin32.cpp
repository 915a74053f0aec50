// Checks the chain the framework's Direct2D window renderer needs, in its order:
// a Direct2D factory, a DXGI factory, and one display adapter on which a Direct3D
// device with BGRA surfaces and a Direct2D device on top of it can be made; and
// that this is not Wine, where all of that can exist while the window is drawn
// wrong (images drawn with the initial brush come out invisible, glyphs
// misplaced), which is why later framework releases leave Direct2D there too.
#include "Rendering.h"

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <d2d1_2.h>
#include <d3d11.h>
#include <dxgi1_3.h>

namespace brevonix::platform
{
    namespace
    {
        /** Owns one COM reference. */
        template <typename Interface>
        class ComRef
        {
        public:
            ComRef() = default;
            ComRef (const ComRef&) = delete;
            ComRef& operator= (const ComRef&) = delete;
            ~ComRef() { reset(); }

            void reset()
            {
                if (object != nullptr)
                    object->Release();
                object = nullptr;
            }

            Interface* get() const noexcept { return object; }
            Interface* operator->() const noexcept { return object; }
            Interface** receive() noexcept { reset(); return &object; }
            void** receiveVoid() noexcept { return reinterpret_cast<void**> (receive()); }

        private:
            Interface* object = nullptr;
        };

        bool direct2DDeviceOn (IDXGIAdapter1* adapter, ID2D1Factory2* d2dFactory)
        {
            ComRef<ID3D11Device> device;
            if (FAILED (D3D11CreateDevice (adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                           nullptr, 0, D3D11_SDK_VERSION, device.receive(), nullptr, nullptr)))
                return false;

            ComRef<IDXGIDevice> dxgiDevice;
            if (FAILED (device->QueryInterface (__uuidof (IDXGIDevice), dxgiDevice.receiveVoid())))
                return false;

            ComRef<ID2D1Device1> d2dDevice;
            return SUCCEEDED (d2dFactory->CreateDevice (dxgiDevice.get(), d2dDevice.receive()));
        }

        bool runningUnderWine()
        {
            const HMODULE ntdll = GetModuleHandleW (L"ntdll.dll");
            return ntdll != nullptr && GetProcAddress (ntdll, "wine_get_version") != nullptr;
        }

        std::string whyDirect2DCannotStart()
        {
            D2D1_FACTORY_OPTIONS options {};
            options.debugLevel = D2D1_DEBUG_LEVEL_NONE;
            ComRef<ID2D1Factory2> d2dFactory;
            if (FAILED (D2D1CreateFactory (D2D1_FACTORY_TYPE_MULTI_THREADED, __uuidof (ID2D1Factory2), &options,
                                           d2dFactory.receiveVoid())))
                return "no Direct2D factory";

            ComRef<IDXGIFactory2> dxgiFactory;
            if (FAILED (CreateDXGIFactory2 (0, __uuidof (IDXGIFactory2), dxgiFactory.receiveVoid())))
                return "no DXGI factory";

            for (UINT i = 0;; ++i)
            {
                ComRef<IDXGIAdapter1> adapter;
                if (dxgiFactory->EnumAdapters1 (i, adapter.receive()) == DXGI_ERROR_NOT_FOUND)
                    return i == 0 ? "no display adapter" : "no Direct2D device on any display adapter";
                if (adapter.get() != nullptr && direct2DDeviceOn (adapter.get(), d2dFactory.get()))
                    break;
            }

            return runningUnderWine() ? "Wine" : "";
        }
    }

    const std::string& whyAcceleratedRendererCannotStart()
    {
        static const std::string why = whyDirect2DCannotStart();
        return why;
    }

    bool acceleratedRendererCanStart()
    {
        return whyAcceleratedRendererCannotStart().empty();
    }
}
