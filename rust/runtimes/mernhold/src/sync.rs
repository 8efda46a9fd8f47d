//! Locks of the runtimes' own state.
//!
//! The state behind these locks is changed in steps that each leave it
//! whole, so a lock poisoned by a panic elsewhere (in a program's callback
//! on another thread, say) is taken all the same: the connection goes on
//! instead of every later call panicking too.

use std::sync::{Condvar, Mutex, MutexGuard};

/// Locks `mutex`, also when a panic elsewhere poisoned it.
#[inline]
pub fn lock<T>(mutex: &Mutex<T>) -> MutexGuard<'_, T> {
    mutex.lock().unwrap_or_else(|poisoned| poisoned.into_inner())
}

/// Waits on `condvar` with `guard` as [`Condvar::wait`] does, taking the
/// lock back also when a panic elsewhere poisoned it.
#[inline]
pub fn wait<'a, T>(condvar: &Condvar, guard: MutexGuard<'a, T>) -> MutexGuard<'a, T> {
    condvar.wait(guard).unwrap_or_else(|poisoned| poisoned.into_inner())
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::sync::Arc;

    #[test]
    fn a_poisoned_lock_is_taken_all_the_same() {
        let mutex = Arc::new(Mutex::new(1));
        let other = mutex.clone();
        let _ = std::thread::spawn(move || {
            let _guard = other.lock().unwrap();
            panic!("poisons the lock");
        })
        .join();
        assert!(mutex.is_poisoned());
        *lock(&mutex) += 1;
        assert_eq!(*lock(&mutex), 2);
    }
}
