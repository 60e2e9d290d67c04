import './fonts.css';
import './styles.css';
import { start } from './app';

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
