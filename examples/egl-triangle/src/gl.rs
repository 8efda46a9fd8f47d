//! The few functions of EGL, wayland-egl and OpenGL ES 2 the example calls,
//! declared by hand and loaded at run time (`libEGL.so.1`,
//! `libwayland-egl.so.1`, `libGLESv2.so.2`), so that a machine without them
//! gets one error line rather than the loader's refusal to start; with a
//! thin checked layer over them.
#![allow(non_camel_case_types, non_snake_case, clippy::upper_case_acronyms)]

use std::ffi::{c_char, c_void, CStr, CString};
use std::ptr;

pub type EGLDisplay = *mut c_void;
pub type EGLConfig = *mut c_void;
pub type EGLContext = *mut c_void;
pub type EGLSurface = *mut c_void;
type EGLint = i32;
type EGLAttrib = isize;
type EGLBoolean = u32;
type GLuint = u32;
type GLint = i32;
type GLenum = u32;

const EGL_PLATFORM_WAYLAND_KHR: u32 = 0x31D8;
const EGL_NONE: EGLint = 0x3038;
const EGL_SURFACE_TYPE: EGLint = 0x3033;
const EGL_WINDOW_BIT: EGLint = 0x0004;
const EGL_RED_SIZE: EGLint = 0x3024;
const EGL_GREEN_SIZE: EGLint = 0x3023;
const EGL_BLUE_SIZE: EGLint = 0x3022;
const EGL_ALPHA_SIZE: EGLint = 0x3021;
const EGL_RENDERABLE_TYPE: EGLint = 0x3040;
const EGL_OPENGL_ES2_BIT: EGLint = 0x0004;
const EGL_OPENGL_ES_API: u32 = 0x30A0;
const EGL_CONTEXT_CLIENT_VERSION: EGLint = 0x3098;

const GL_VERTEX_SHADER: GLenum = 0x8B31;
const GL_FRAGMENT_SHADER: GLenum = 0x8B30;
const GL_COMPILE_STATUS: GLenum = 0x8B81;
const GL_LINK_STATUS: GLenum = 0x8B82;
const GL_COLOR_BUFFER_BIT: u32 = 0x4000;
const GL_FLOAT: GLenum = 0x1406;
const GL_TRIANGLES: GLenum = 0x0004;

/// Opens `name` (a soname) for the whole process, as linking would.
fn open(name: &CStr) -> Result<*mut c_void, String> {
    // SAFETY: a NUL-terminated name; the handle is kept for the process.
    let handle = unsafe { libc::dlopen(name.as_ptr(), libc::RTLD_NOW | libc::RTLD_GLOBAL) };
    if handle.is_null() {
        return Err(format!("cannot load {}: {}", name.to_string_lossy(), dl_error()));
    }
    Ok(handle)
}

fn dl_error() -> String {
    // SAFETY: dlerror gives the thread's last message, or null.
    let text = unsafe { libc::dlerror() };
    if text.is_null() {
        "unknown error".into()
    } else {
        // SAFETY: a NUL-terminated message of the C library.
        unsafe { CStr::from_ptr(text) }.to_string_lossy().into_owned()
    }
}

/// Declares a table of functions of one library, loaded by `load()`.
macro_rules! api {
    ($table:ident from $lib:literal { $( fn $name:ident($($arg:ident: $ty:ty),*) $(-> $ret:ty)?; )* }) => {
        pub struct $table {
            $( $name: unsafe extern "C" fn($($ty),*) $(-> $ret)?, )*
        }

        impl $table {
            fn load() -> Result<$table, String> {
                let handle = open($lib)?;
                Ok($table {
                    $( $name: {
                        let symbol = concat!(stringify!($name), "\0");
                        // SAFETY: a NUL-terminated name on a live handle.
                        let address = unsafe { libc::dlsym(handle, symbol.as_ptr().cast()) };
                        if address.is_null() {
                            return Err(format!("{} has no {}", $lib.to_string_lossy(), stringify!($name)));
                        }
                        // SAFETY: the library's function of that name, whose
                        // C prototype the declaration above spells.
                        unsafe { std::mem::transmute::<*mut c_void, unsafe extern "C" fn($($ty),*) $(-> $ret)?>(address) }
                    }, )*
                })
            }
        }
    };
}

api!(EglApi from c"libEGL.so.1" {
    fn eglGetPlatformDisplay(platform: u32, native: *mut c_void, attribs: *const EGLAttrib) -> EGLDisplay;
    fn eglInitialize(display: EGLDisplay, major: *mut EGLint, minor: *mut EGLint) -> EGLBoolean;
    fn eglBindAPI(api: u32) -> EGLBoolean;
    fn eglChooseConfig(display: EGLDisplay, attribs: *const EGLint, configs: *mut EGLConfig, size: EGLint, count: *mut EGLint) -> EGLBoolean;
    fn eglCreateContext(display: EGLDisplay, config: EGLConfig, share: EGLContext, attribs: *const EGLint) -> EGLContext;
    fn eglCreatePlatformWindowSurface(display: EGLDisplay, config: EGLConfig, window: *mut c_void, attribs: *const EGLAttrib) -> EGLSurface;
    fn eglMakeCurrent(display: EGLDisplay, draw: EGLSurface, read: EGLSurface, context: EGLContext) -> EGLBoolean;
    fn eglSwapInterval(display: EGLDisplay, interval: EGLint) -> EGLBoolean;
    fn eglSwapBuffers(display: EGLDisplay, surface: EGLSurface) -> EGLBoolean;
    fn eglDestroySurface(display: EGLDisplay, surface: EGLSurface) -> EGLBoolean;
    fn eglDestroyContext(display: EGLDisplay, context: EGLContext) -> EGLBoolean;
    fn eglTerminate(display: EGLDisplay) -> EGLBoolean;
    fn eglGetError() -> EGLint;
});

api!(WaylandEglApi from c"libwayland-egl.so.1" {
    fn wl_egl_window_create(surface: *mut c_void, width: i32, height: i32) -> *mut c_void;
    fn wl_egl_window_destroy(window: *mut c_void);
});

api!(GlesApi from c"libGLESv2.so.2" {
    fn glCreateShader(kind: GLenum) -> GLuint;
    fn glShaderSource(shader: GLuint, count: i32, sources: *const *const c_char, lengths: *const GLint);
    fn glCompileShader(shader: GLuint);
    fn glGetShaderiv(shader: GLuint, name: GLenum, value: *mut GLint);
    fn glGetShaderInfoLog(shader: GLuint, size: i32, length: *mut i32, log: *mut c_char);
    fn glCreateProgram() -> GLuint;
    fn glAttachShader(program: GLuint, shader: GLuint);
    fn glBindAttribLocation(program: GLuint, index: GLuint, name: *const c_char);
    fn glLinkProgram(program: GLuint);
    fn glGetProgramiv(program: GLuint, name: GLenum, value: *mut GLint);
    fn glUseProgram(program: GLuint);
    fn glViewport(x: GLint, y: GLint, width: i32, height: i32);
    fn glClearColor(r: f32, g: f32, b: f32, a: f32);
    fn glClear(mask: u32);
    fn glVertexAttribPointer(index: GLuint, size: GLint, kind: GLenum, normalized: u8, stride: i32, data: *const c_void);
    fn glEnableVertexAttribArray(index: GLuint);
    fn glDrawArrays(mode: GLenum, first: GLint, count: i32);
});

/// EGL on a Wayland connection, with a window surface and a current GLES 2
/// context, and the libraries' functions. Dropping it releases everything
/// in reverse order.
pub struct Egl {
    egl: EglApi,
    wayland_egl: WaylandEglApi,
    gl: GlesApi,
    display: EGLDisplay,
    context: EGLContext,
    surface: EGLSurface,
    window: *mut c_void,
}

impl Egl {
    /// An EGL failure: what was called, and EGL's error code.
    fn error(&self, what: &str) -> String {
        // SAFETY: reads the calling thread's last EGL error.
        format!("{what} failed (EGL error {:#06x})", unsafe { (self.egl.eglGetError)() })
    }

    /// Loads the libraries, sets up EGL on `wl_display` and a `width` ×
    /// `height` window on `wl_surface` (both pointers of libwayland-client).
    ///
    /// # Safety
    /// Both pointers are live, and stay so until the value is dropped.
    pub unsafe fn new(wl_display: *mut c_void, wl_surface: *mut c_void, width: i32, height: i32) -> Result<Egl, String> {
        if wl_display.is_null() || wl_surface.is_null() {
            return Err("no wl_display or wl_surface to draw on".into());
        }
        let mut egl = Egl {
            egl: EglApi::load()?,
            wayland_egl: WaylandEglApi::load()?,
            gl: GlesApi::load()?,
            display: ptr::null_mut(),
            context: ptr::null_mut(),
            surface: ptr::null_mut(),
            window: ptr::null_mut(),
        };
        let api = &egl.egl;
        // SAFETY: EGL calls with a live Wayland display, attribute lists
        // ended by EGL_NONE and out pointers to locals; each result checked.
        unsafe {
            let display = (api.eglGetPlatformDisplay)(EGL_PLATFORM_WAYLAND_KHR, wl_display, ptr::null());
            if display.is_null() {
                return Err(egl.error("eglGetPlatformDisplay"));
            }
            let (mut major, mut minor) = (0, 0);
            if (api.eglInitialize)(display, &mut major, &mut minor) == 0 {
                // Not initialised: nothing to terminate.
                return Err(egl.error("eglInitialize"));
            }
            egl.display = display;
            let api = &egl.egl;
            if (api.eglBindAPI)(EGL_OPENGL_ES_API) == 0 {
                return Err(egl.error("eglBindAPI"));
            }
            let attribs = [
                EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 0,
                EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                EGL_NONE,
            ];
            let mut config: EGLConfig = ptr::null_mut();
            let mut count = 0;
            if (api.eglChooseConfig)(display, attribs.as_ptr(), &mut config, 1, &mut count) == 0 || count < 1 {
                return Err(egl.error("eglChooseConfig (RGB 888, window, OpenGL ES 2)"));
            }
            let context_attribs = [EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE];
            let context = (api.eglCreateContext)(display, config, ptr::null_mut(), context_attribs.as_ptr());
            if context.is_null() {
                return Err(egl.error("eglCreateContext"));
            }
            egl.context = context;
            let window = (egl.wayland_egl.wl_egl_window_create)(wl_surface, width, height);
            if window.is_null() {
                return Err("wl_egl_window_create failed".into());
            }
            egl.window = window;
            let api = &egl.egl;
            let surface = (api.eglCreatePlatformWindowSurface)(display, config, window, ptr::null());
            if surface.is_null() {
                return Err(egl.error("eglCreatePlatformWindowSurface"));
            }
            egl.surface = surface;
            let api = &egl.egl;
            if (api.eglMakeCurrent)(display, surface, surface, context) == 0 {
                return Err(egl.error("eglMakeCurrent"));
            }
            // Frames are paced by the program's own frame callbacks.
            (api.eglSwapInterval)(display, 0);
        }
        Ok(egl)
    }

    /// Shows the frame drawn: attaches, damages and commits the surface.
    pub fn swap(&self) -> Result<(), String> {
        // SAFETY: a current context on a live surface.
        if unsafe { (self.egl.eglSwapBuffers)(self.display, self.surface) } == 0 {
            return Err(self.error("eglSwapBuffers"));
        }
        Ok(())
    }
}

impl Drop for Egl {
    fn drop(&mut self) {
        let api = &self.egl;
        // SAFETY: releases what `new` made, each only if it was made.
        unsafe {
            if !self.display.is_null() {
                (api.eglMakeCurrent)(self.display, ptr::null_mut(), ptr::null_mut(), ptr::null_mut());
                if !self.surface.is_null() {
                    (api.eglDestroySurface)(self.display, self.surface);
                }
                if !self.context.is_null() {
                    (api.eglDestroyContext)(self.display, self.context);
                }
            }
            if !self.window.is_null() {
                (self.wayland_egl.wl_egl_window_destroy)(self.window);
            }
            if !self.display.is_null() {
                (api.eglTerminate)(self.display);
            }
        }
    }
}

const VERTEX_SHADER: &str = "
attribute vec2 position;
attribute vec3 color;
varying vec3 v_color;
void main() {
    v_color = color;
    gl_Position = vec4(position, 0.0, 1.0);
}
";

const FRAGMENT_SHADER: &str = "
precision mediump float;
varying vec3 v_color;
void main() {
    gl_FragColor = vec4(v_color, 1.0);
}
";

/// The triangle's corners in clip space: top middle, bottom left, bottom
/// right; each with its colour (red, green, blue).
pub const CORNERS: [([f32; 2], [f32; 3]); 3] = [
    ([0.0, 0.8], [1.0, 0.0, 0.0]),
    ([-0.8, -0.8], [0.0, 1.0, 0.0]),
    ([0.8, -0.8], [0.0, 0.0, 1.0]),
];

/// The background, RGB 128, 128, 128.
pub const BACKGROUND: f32 = 128.0 / 255.0;

/// The vertex data of the triangle, whose program is current on the
/// context.
pub struct Triangle {
    positions: [f32; 6],
    colors: [f32; 9],
}

fn compile(gl: &GlesApi, kind: GLenum, source: &str) -> Result<GLuint, String> {
    let source = CString::new(source).map_err(|e| e.to_string())?;
    // SAFETY: GL calls on the current context with a NUL-terminated
    // source; the log buffer is as large as the size given.
    unsafe {
        let shader = (gl.glCreateShader)(kind);
        if shader == 0 {
            return Err("glCreateShader failed".into());
        }
        (gl.glShaderSource)(shader, 1, &source.as_ptr(), ptr::null());
        (gl.glCompileShader)(shader);
        let mut ok = 0;
        (gl.glGetShaderiv)(shader, GL_COMPILE_STATUS, &mut ok);
        if ok == 0 {
            let mut log = [0 as c_char; 512];
            let mut len = 0;
            (gl.glGetShaderInfoLog)(shader, log.len() as i32, &mut len, log.as_mut_ptr());
            let bytes: Vec<u8> = log[..len.clamp(0, 511) as usize].iter().map(|&c| c as u8).collect();
            return Err(format!("shader does not compile: {}", String::from_utf8_lossy(&bytes)));
        }
        Ok(shader)
    }
}

impl Triangle {
    /// Compiles and links the program on `egl`'s context and makes it
    /// current.
    pub fn new(egl: &Egl) -> Result<Triangle, String> {
        let gl = &egl.gl;
        let vertex = compile(gl, GL_VERTEX_SHADER, VERTEX_SHADER)?;
        let fragment = compile(gl, GL_FRAGMENT_SHADER, FRAGMENT_SHADER)?;
        // SAFETY: GL calls on the current context with compiled shaders
        // and NUL-terminated names.
        unsafe {
            let program = (gl.glCreateProgram)();
            (gl.glAttachShader)(program, vertex);
            (gl.glAttachShader)(program, fragment);
            (gl.glBindAttribLocation)(program, 0, c"position".as_ptr());
            (gl.glBindAttribLocation)(program, 1, c"color".as_ptr());
            (gl.glLinkProgram)(program);
            let mut ok = 0;
            (gl.glGetProgramiv)(program, GL_LINK_STATUS, &mut ok);
            if ok == 0 {
                return Err("the shader program does not link".into());
            }
            (gl.glUseProgram)(program);
        }
        let mut positions = [0.0; 6];
        let mut colors = [0.0; 9];
        for (i, (position, color)) in CORNERS.iter().enumerate() {
            positions[2 * i..2 * i + 2].copy_from_slice(position);
            colors[3 * i..3 * i + 3].copy_from_slice(color);
        }
        Ok(Triangle { positions, colors })
    }

    /// Draws one frame of `width` × `height` on `egl`'s context: the
    /// background, then the triangle.
    pub fn draw(&self, egl: &Egl, width: i32, height: i32) {
        let gl = &egl.gl;
        // SAFETY: GL calls on the current context; the vertex arrays live
        // in `self` through the draw call.
        unsafe {
            (gl.glViewport)(0, 0, width, height);
            (gl.glClearColor)(BACKGROUND, BACKGROUND, BACKGROUND, 1.0);
            (gl.glClear)(GL_COLOR_BUFFER_BIT);
            (gl.glVertexAttribPointer)(0, 2, GL_FLOAT, 0, 0, self.positions.as_ptr().cast());
            (gl.glVertexAttribPointer)(1, 3, GL_FLOAT, 0, 0, self.colors.as_ptr().cast());
            (gl.glEnableVertexAttribArray)(0);
            (gl.glEnableVertexAttribArray)(1);
            (gl.glDrawArrays)(GL_TRIANGLES, 0, 3);
        }
    }
}
